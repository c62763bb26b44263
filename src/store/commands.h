// The bodies of the main database's commands, as plain functions over the
// shared connection. Each takes the mutex for its statements and answers the
// command's JSON result or its one error sentence.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "store/db.h"
#include "store/json.h"

namespace store {

using CommandResult = std::expected<Json, std::string>;

// The stored value; null when absent, not JSON, or the read fails.
CommandResult get_setting(Db& db, const std::string& key);
CommandResult set_setting(Db& db, const std::string& key, const Json& value);
// The newest rows up to `limit` (clamped to 1..1000), oldest first.
CommandResult list_activity(Db& db, std::uint32_t limit);
CommandResult log_activity(Db& db, const std::string& level, const std::string& source,
                           const std::string& text);

} // namespace store
