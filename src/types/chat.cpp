#include "types/chat.h"

#include "types/record.h"

namespace types {
namespace {

using record::nullable;
using record::omit_absent;
using record::required;

using M = ChatMetrics;
constexpr auto kMetricsFields = std::tuple{
    nullable("eval_count", &M::eval_count),
    nullable("tokens_per_second", &M::tokens_per_second),
    nullable("time_to_first_token_ms", &M::time_to_first_token_ms),
    nullable("total_ms", &M::total_ms),
    omit_absent("prompt_tokens", &M::prompt_tokens),
    omit_absent("cost", &M::cost),
    omit_absent("cached_tokens", &M::cached_tokens),
};

constexpr auto kMessageFields = std::tuple{
    required("role", &ChatMessage::role),
    required("content", &ChatMessage::content),
    omit_absent("metrics", &ChatMessage::metrics),
    omit_absent("images", &ChatMessage::images),
};

constexpr auto kChatFields = std::tuple{
    required("id", &Chat::id),
    required("title", &Chat::title),
    required("model", &Chat::model),
    required("messages", &Chat::messages),
    required("created_at", &Chat::created_at),
    required("updated_at", &Chat::updated_at),
};

constexpr auto kSummaryFields = std::tuple{
    required("id", &ChatSummary::id),
    required("title", &ChatSummary::title),
    required("model", &ChatSummary::model),
    required("message_count", &ChatSummary::message_count),
    required("updated_at", &ChatSummary::updated_at),
};

using namespace chat_event;
// In variant order.
constexpr auto kEventKinds = std::tuple{
    record::kind<Token>("token", required("text", &Token::text)),
    record::kind<Thinking>("thinking", required("text", &Thinking::text)),
    record::kind<Done>("done", required("metrics", &Done::metrics)),
    record::kind<Error>("error", required("message", &Error::message)),
};

} // namespace

Json to_json(const ChatEvent& event) {
  return record::write_tagged(event, "type", kEventKinds);
}

Json to_json(const ChatMetrics& metrics) {
  return record::write(metrics, kMetricsFields);
}
Json to_json(const ChatMessage& message) {
  return record::write(message, kMessageFields);
}
Json to_json(const Chat& chat) {
  return record::write(chat, kChatFields);
}
Json to_json(const ChatSummary& summary) {
  return record::write(summary, kSummaryFields);
}

template <> std::expected<ChatMetrics, std::string> read<ChatMetrics>(const Json& value) {
  return record::read<ChatMetrics>(value, {.name = "ChatMetrics", .positional_min = 4},
                                   kMetricsFields);
}
template <> std::expected<ChatMessage, std::string> read<ChatMessage>(const Json& value) {
  return record::read<ChatMessage>(value, {.name = "ChatMessage", .positional_min = 2},
                                   kMessageFields);
}
template <> std::expected<Chat, std::string> read<Chat>(const Json& value) {
  return record::read<Chat>(value, {.name = "Chat", .positional_min = 6}, kChatFields);
}

Json messages_to_json(const std::vector<ChatMessage>& messages) {
  return record::write_value(messages);
}

std::expected<std::vector<ChatMessage>, std::string> read_messages(const Json& value) {
  std::vector<ChatMessage> messages;
  if (auto status = record::read_value(value, messages); !status)
    return std::unexpected(std::move(status.error()));
  return messages;
}

std::expected<std::vector<ChatMessage>, std::string> read_messages_text(std::string_view text) {
  auto value = parse_strict(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_messages(*value);
}

std::string chat_request_text(std::string_view model, std::span<const ChatMessage> messages,
                              const Json& rest) {
  std::string out = R"({"model":)";
  append_string(out, model);
  out += R"(,"messages":[)";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    out += i ? R"(,{"role":)" : R"({"role":)";
    append_string(out, messages[i].role);
    out += R"(,"content":)";
    append_string(out, messages[i].content);
    out += '}';
  }
  out += "],";
  // "{...}" less its opening brace.
  out.append(dump(rest), 1);
  return out;
}

} // namespace types
