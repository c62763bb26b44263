// The agent arenas' table in the main database.
#pragma once

#include <expected>
#include <string>

#include "store/sqlite.h"

namespace arena_agents {

// Creates `agent_arenas` and its index, as one batch, when missing. Safe on
// every open.
std::expected<void, std::string> ensure(store::sqlite::Connection& db);

} // namespace arena_agents
