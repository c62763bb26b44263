// Ship's records in the main database.
#pragma once

#include <expected>
#include <string>

#include "store/sqlite.h"

namespace ship::store {

// Creates `ship_records` and its indexes when missing, then adds `via` to
// older tables (that addition's outcome is ignored). Safe on every open.
std::expected<void, std::string> ensure(::store::sqlite::Connection& db);

} // namespace ship::store
