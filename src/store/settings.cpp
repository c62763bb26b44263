/*
 * Reads and writes JSON settings and keeps a bounded activity log, through cached SQLite
 * statements. The forms that take a Db hold its guard while they pass the connection to the `_db`
 * forms, which run the SQL and lock nothing. Errors differ by path: setting reads turn a failure
 * into nothing, setting writes and the log listing prefix the message, and log_db hands back the
 * bare one.
 */
#include "store/settings.h"

#include <algorithm>

#include "store/clock.h"
#include "types/json.h"

namespace store {

std::optional<Json> setting_db(sqlite::Connection& db, std::string_view key) {
  auto stmt = db.cached("SELECT value FROM settings WHERE key = ?1");
  if (!stmt || !stmt->bind(1, key)) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto text = stmt->text(0);
  if (!text) return std::nullopt;
  Json value = types::parse_or_discarded(*text);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<Json> setting(Db& db, std::string_view key) {
  auto conn = db.lock();
  return setting_db(conn.conn(), key);
}

// Member order does not affect the stored text: {"b":1,"a":2} and {"a":2,"b":1} both give
// {"a":2,"b":1}.
std::string sorted_text(const Json& value) {
  // nlohmann::json keeps object members in a std::map, that is in ascending
  // byte order of their keys.
  return nlohmann::json(value).dump();
}

std::expected<void, std::string> set_setting_db(sqlite::Connection& db, std::string_view key,
                                                const Json& value) {
  std::string text;
  // Serialising comes before any SQL, so a value that cannot be written as text leaves the stored
  // one untouched.
  try {
    text = sorted_text(value);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(db_err(e.what()));
  }
  auto stmt = db.cached("INSERT INTO settings(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO "
                        "UPDATE SET value = excluded.value");
  if (!stmt) return std::unexpected(db_err(stmt.error()));
  auto done = stmt->bind_all(key, text);
  if (done) done = stmt->run();
  if (!done) return std::unexpected(db_err(done.error()));
  return {};
}

std::expected<void, std::string> set_setting_value(Db& db, std::string_view key,
                                                   const Json& value) {
  auto conn = db.lock();
  return set_setting_db(conn.conn(), key, value);
}

std::expected<void, std::string> log_db(sqlite::Connection& db, std::string_view level,
                                        std::string_view source, std::string_view text) {
  std::string at = now_rfc3339();
  {
    auto insert = db.cached("INSERT INTO activity(at, level, source, text) VALUES (?1,?2,?3,?4)");
    if (!insert) return std::unexpected(std::move(insert.error()));
    auto done = insert->bind_all(at, level, source, text);
    if (done) done = insert->run();
    if (!done) return done;
  }
  // Valid only while the caller still holds the connection: SQLite reports the latest insert on
  // it, which could otherwise be another thread's.
  std::int64_t id = db.last_insert_rowid();
  if (id <= kActivityRows) return {};
  auto trim = db.cached("DELETE FROM activity WHERE id <= ?1");
  if (!trim) return std::unexpected(std::move(trim.error()));
  // AUTOINCREMENT ids only grow, so subtracting gives the newest id to drop: after row 5003, ids
  // up to 3 go and 4 to 5003 stay. The new row is never among those deleted.
  auto done = trim->bind(1, id - kActivityRows);
  if (done) done = trim->run();
  return done;
}

void log(Db& db, std::string_view level, std::string_view source, std::string_view text) {
  auto conn = db.lock();
  (void)log_db(conn.conn(), level, source, text); // the log never fails its callers
}

Json to_json(const ActivityEntry& entry) {
  Json json = Json::object();
  json["id"] = entry.id;
  json["at"] = entry.at;
  json["level"] = entry.level;
  json["source"] = entry.source;
  json["text"] = entry.text;
  return json;
}

namespace {

sqlite::Result<std::vector<ActivityEntry>> read_activity(sqlite::Connection& db,
                                                         std::int64_t limit) {
  auto stmt = db.cached("SELECT id, at, level, source, text FROM activity ORDER BY id DESC "
                        "LIMIT ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(1, limit); !bound) return std::unexpected(std::move(bound.error()));
  std::vector<ActivityEntry> entries;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    ActivityEntry entry;
    auto id = stmt->int64(0);
    if (!id) return std::unexpected(std::move(id.error()));
    entry.id = *id;
    // The numbers are positions in the SELECT list above, so a column added or moved there must be
    // matched here.
    for (auto [column, field] : {std::pair{1, &entry.at}, std::pair{2, &entry.level},
                                 std::pair{3, &entry.source}, std::pair{4, &entry.text}}) {
      auto text = stmt->text(column);
      if (!text) return std::unexpected(std::move(text.error()));
      *field = std::move(*text);
    }
    entries.push_back(std::move(entry));
  }
  // The query runs newest first so that LIMIT cuts off the oldest rows. With ids 1 to 5 and a
  // limit of 3 it reads 5, 4, 3, and this returns 3, 4, 5.
  std::reverse(entries.begin(), entries.end());
  return entries;
}

} // namespace

std::expected<std::vector<ActivityEntry>, std::string> list_activity_db(sqlite::Connection& db,
                                                                        std::uint32_t limit) {
  // A limit of 0 becomes 1 and 5000 becomes 1000, so one call cannot return the whole of a full
  // log.
  std::int64_t clamped = std::clamp<std::int64_t>(limit, 1, 1000);
  auto entries = read_activity(db, clamped);
  if (!entries) return std::unexpected(db_err(entries.error()));
  return entries;
}

} // namespace store
