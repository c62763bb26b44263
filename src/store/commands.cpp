/*
 * Turns the settings and activity helpers into command results: a success becomes JSON, with null
 * where there is nothing to report, and a failure becomes one error string.
 */
#include "store/commands.h"

#include "store/settings.h"

namespace store {

CommandResult get_setting(Db& db, const std::string& key) {
  return setting(db, key).value_or(Json());
}

CommandResult set_setting(Db& db, const std::string& key, const Json& value) {
  if (auto done = set_setting_value(db, key, value); !done)
    return std::unexpected(std::move(done.error()));
  return Json();
}

CommandResult list_activity(Db& db, std::uint32_t limit) {
  auto conn = db.lock();
  auto entries = list_activity_db(conn.conn(), limit);
  if (!entries) return std::unexpected(std::move(entries.error()));
  Json list = Json::array();
  for (const auto& entry : *entries)
    list.push_back(to_json(entry));
  return list;
}

CommandResult log_activity(Db& db, const std::string& level, const std::string& source,
                           const std::string& text) {
  auto conn = db.lock();
  // log_db gives SQLite's bare message, so the prefix is added here; list_activity_db has already
  // added its own.
  if (auto done = log_db(conn.conn(), level, source, text); !done)
    return std::unexpected(db_err(done.error()));
  return Json();
}

} // namespace store
