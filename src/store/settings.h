// The settings store and the activity log of the main database.
//
// A setting is one JSON value per key, stored as compact JSON text with object
// members in ascending key order; the store keeps no defaults and no cache.
// The forms taking a `Db` lock its mutex for their own statements; the `_db`
// forms are for code that already holds it (or works on a second connection).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"
#include "types/json.h"

namespace store {

using Json = types::Json;

// The stored value, or nothing when the key is absent, the read fails or the
// stored text is not JSON. A stored `null` is a present value.
std::optional<Json> setting(Db& db, std::string_view key);
std::optional<Json> setting_db(sqlite::Connection& db, std::string_view key);

// Stores `value` under `key`; the error is "Database error: {}".
std::expected<void, std::string> set_setting_value(Db& db, std::string_view key, const Json& value);
std::expected<void, std::string> set_setting_db(sqlite::Connection& db, std::string_view key,
                                                const Json& value);

// The compact text of a value with every object's members sorted by key.
// Throws nlohmann::json::exception for text that is not valid UTF-8.
std::string sorted_text(const Json& value);

// The activity log keeps the newest 5000 rows.
inline constexpr std::int64_t kActivityRows = 5000;

// Appends one row; never fails for its callers.
void log(Db& db, std::string_view level, std::string_view source, std::string_view text);
// Appends one row and trims the log; the error is SQLite's message. When only
// the trim fails, the new row stays.
std::expected<void, std::string> log_db(sqlite::Connection& db, std::string_view level,
                                        std::string_view source, std::string_view text);

struct ActivityEntry {
  std::int64_t id = 0;
  std::string at;
  std::string level;
  std::string source;
  std::string text;
};
Json to_json(const ActivityEntry& entry);

// The newest rows up to `limit` (clamped to 1..1000), oldest first. The error
// is "Database error: {}".
std::expected<std::vector<ActivityEntry>, std::string> list_activity_db(sqlite::Connection& db,
                                                                        std::uint32_t limit);

} // namespace store
