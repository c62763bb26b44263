// The local half of the streaming chat path, the chat options, and the event
// callback both halves share.
//
// Every call ends with exactly one "done" or "error" event and sends nothing
// after it; failures reach the caller only as that event. The call registers
// a cancel flag under its key while it streams; raising it ends the reply
// with "done" and the metrics so far. Events are sent on the calling thread,
// in order, as each line of the reply arrives.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/state.h"
#include "types/chat.h"

namespace types {

// The options of one chat; the last two reach only the local model server.
struct ChatOptions {
  std::optional<double> temperature;
  std::optional<std::uint64_t> num_ctx;
  std::optional<bool> think;
  bool operator==(const ChatOptions&) const = default;
};

Json to_json(const ChatOptions& options);
// An object of any of the members, or the array of exactly the three values.
template <> std::expected<ChatOptions, std::string> read<ChatOptions>(const Json& value);

} // namespace types

namespace ollama {

using Emit = std::function<void(const types::ChatEvent&)>;

// The local half: the local model server's chat endpoint, for any reference
// that is not a cloud one.
void chat_stream(state::AppState& app, const std::string& key, const std::string& model,
                 std::span<const types::ChatMessage> messages, const types::ChatOptions& options,
                 const Emit& emit);

} // namespace ollama
