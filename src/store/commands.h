// The bodies of the main database's commands, as plain functions over the
// shared connection. Each takes the mutex for its statements and answers the
// command's JSON result or its one error sentence.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "store/db.h"
#include "types/chat.h"
#include "types/json.h"

namespace store {

using Json = types::Json;

using CommandResult = std::expected<Json, std::string>;
// A result written as compact JSON text.
using TextResult = std::expected<std::string, std::string>;

// The stored value; null when absent, not JSON, or the read fails.
CommandResult get_setting(Db& db, const std::string& key);
CommandResult set_setting(Db& db, const std::string& key, const Json& value);
// The newest rows up to `limit` (clamped to 1..1000), oldest first.
CommandResult list_activity(Db& db, std::uint32_t limit);
CommandResult log_activity(Db& db, const std::string& level, const std::string& source,
                           const std::string& text);

// Chat summaries, most recently updated first.
CommandResult list_chats(Db& db);
// The chat's JSON text, or null when no chat has the id; "Chat {id} is
// corrupted: {reason}" when its stored messages do not read.
TextResult get_chat(Db& db, const std::string& id);
// Inserts the chat, or replaces title, model, messages and updated_at of the
// stored one (its created_at stays).
CommandResult save_chat(Db& db, const types::Chat& chat);
// Appends one message to the stored chat's messages, with its model (when
// given) and update time: {"count": the messages now stored}, or null when no
// chat has the id; "Chat {id} is corrupted: {reason}" when its stored
// messages are not a list, which then stay as they are.
CommandResult append_chat_message(Db& db, const std::string& id,
                                  const std::optional<std::string>& model,
                                  const types::ChatMessage& message, const std::string& updated_at);
CommandResult delete_chat(Db& db, const std::string& id);

// Projects, newest first.
CommandResult list_projects(Db& db);
// The project of the folder at `path`, registered now or before.
CommandResult add_project(Db& db, const std::string& path);
CommandResult remove_project(Db& db, const std::string& id);

} // namespace store
