// The usage table in the main database.
#pragma once

#include <expected>
#include <string>

#include "store/sqlite.h"

namespace usage {

// Creates the `usage` table and its indexes when missing and adds the columns
// that older tables lack. Any failure is returned. Safe on every open.
std::expected<void, std::string> ensure(store::sqlite::Connection& db);

} // namespace usage
