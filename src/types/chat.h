// Chats with models: the events of a streamed reply (`ChatEvent`), a reply's
// measurements (`ChatMetrics`), the messages of a conversation, a stored
// conversation (`Chat`) and its list row (`ChatSummary`).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/json.h"

namespace types {

// The first four keys are always written (null for nothing); the last three
// only when present.
struct ChatMetrics {
  std::optional<std::uint64_t> eval_count;
  std::optional<double> tokens_per_second;
  std::optional<std::uint64_t> time_to_first_token_ms;
  std::optional<std::uint64_t> total_ms;
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<double> cost;
  std::optional<std::uint64_t> cached_tokens;
  bool operator==(const ChatMetrics&) const = default;
};

namespace chat_event {

struct Token {
  std::string text;
  bool operator==(const Token&) const = default;
};
struct Thinking {
  std::string text;
  bool operator==(const Thinking&) const = default;
};
struct Done {
  ChatMetrics metrics;
  bool operator==(const Done&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

using Variant = std::variant<Token, Thinking, Done, Error>;

} // namespace chat_event

// One event of a streamed model reply; only written. Like `AgentEvent`, the
// event is the variant itself.
struct ChatEvent : chat_event::Variant {
  using Token = chat_event::Token;
  using Thinking = chat_event::Thinking;
  using Done = chat_event::Done;
  using Error = chat_event::Error;

  using chat_event::Variant::Variant;
  const chat_event::Variant& variant() const { return *this; }
  bool operator==(const ChatEvent&) const = default;
};

struct ChatMessage {
  std::string role; // "system", "user", "assistant", carried unchanged
  std::string content;
  std::optional<ChatMetrics> metrics;
  std::optional<std::vector<std::string>> images; // kept with the message, not sent to models
  bool operator==(const ChatMessage&) const = default;
};

struct Chat {
  std::string id;
  std::string title;
  std::string model;
  std::vector<ChatMessage> messages;
  std::string created_at;
  std::string updated_at;
  bool operator==(const Chat&) const = default;
};

// Only written.
struct ChatSummary {
  std::string id;
  std::string title;
  std::string model;
  std::uint64_t message_count = 0;
  std::string updated_at;
  bool operator==(const ChatSummary&) const = default;
};

Json to_json(const ChatEvent& event);
Json to_json(const ChatMetrics& metrics);
Json to_json(const ChatMessage& message);
Json to_json(const Chat& chat);
Json to_json(const ChatSummary& summary);

template <> std::expected<ChatMetrics, std::string> read<ChatMetrics>(const Json& value);
template <> std::expected<ChatMessage, std::string> read<ChatMessage>(const Json& value);
template <> std::expected<Chat, std::string> read<Chat>(const Json& value);

// The message list form: an array of messages, `[]` when empty. This is the
// stored `messages` column and the `messages` field of a chat.
Json messages_to_json(const std::vector<ChatMessage>& messages);
std::expected<std::vector<ChatMessage>, std::string> read_messages(const Json& value);
std::expected<std::vector<ChatMessage>, std::string> read_messages_text(std::string_view text);
// True when `text` is, byte for byte, what the list writer writes for the
// messages it reads as: such a text is read and written again unchanged. False
// for any other text, readable or not (white space, keys out of order, nulls,
// other escapes or number forms); the reader then decides.
bool is_written_messages_text(std::string_view text);

// The compact text of a chat request to a model: {"model": model, "messages":
// [{"role", "content"} of each message], then the members of `rest` (an
// object with at least one member), as dumping that object writes it. The
// conversation is written straight from the messages, without a value
// holding a copy of it.
std::string chat_request_text(std::string_view model, std::span<const ChatMessage> messages,
                              const Json& rest);

} // namespace types
