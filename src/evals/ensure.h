// The evaluation runs' table in the main database.
#pragma once

#include <expected>
#include <string>

#include "store/sqlite.h"

namespace evals {

// Creates `eval_runs` and its index when missing. Safe on every open.
std::expected<void, std::string> ensure(store::sqlite::Connection& db);

} // namespace evals
