// The work threads' table in the main database.
#pragma once

#include <expected>
#include <string>

#include "store/sqlite.h"

namespace threads {

// Creates `threads` and its path index when missing. Safe on every open.
std::expected<void, std::string> ensure(store::sqlite::Connection& db);

} // namespace threads
