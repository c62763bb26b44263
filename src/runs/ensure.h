// The run store's tables in the main database.
#pragma once

#include <expected>
#include <string>

#include "store/sqlite.h"

namespace runs {

// Creates `agent_runs`, `agent_events` and `agent_checkpoints` when missing and
// adds `last_seq` to older `agent_runs` tables. Safe on every open.
std::expected<void, std::string> ensure(store::sqlite::Connection& db);

} // namespace runs
