// The application's main database for the usage commands.
#pragma once

#include <expected>
#include <string>

#include "core/state.h"
#include "store/db.h"

namespace usage {

// The database of `app`; "Database error: the main database is not open."
// when start-up has not opened it.
inline std::expected<store::Db*, std::string> app_db(state::AppState& app) {
  if (!app.db) return std::unexpected(store::db_err("the main database is not open."));
  return app.db.get();
}

} // namespace usage
