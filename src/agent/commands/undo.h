// Undoing every change of a run, live or stored.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "types/agent_session.h"

namespace state {
struct AppState;
}

namespace agent {

// A live session undoes in memory and through its persister; a stored run is
// undone from the store, inside its folder only, under the database lock.
// "No agent session with id {}." when the run is neither live nor stored.
std::expected<types::UndoReport, std::string> undo_run(state::AppState& app, std::string_view id);

} // namespace agent
