// Per-hour totals of the usage table, kept by triggers on the table so every
// writer (recording, repricing, older builds) keeps them true.
#pragma once

#include <expected>
#include <string>

#include "store/sqlite.h"

namespace usage {

// Creates the totals table and its triggers when missing; a new table is filled
// from the rows already recorded, in the same transaction.
std::expected<void, std::string> ensure_hours(store::sqlite::Connection& db);

} // namespace usage
