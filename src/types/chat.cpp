/*
 * Converts chats, messages, metrics and stream events to and from JSON through field tables, and
 * also handles message lists directly as text. WrittenForm checks whether a text is already in the
 * exact form of the list writer without building a JSON tree, and chat_request_text assembles a
 * request by appending to a string. WrittenForm spells out the keys and order of kMessageFields
 * and kMetricsFields by hand, so a change to either table must be repeated there.
 */
#include "types/chat.h"

#include <charconv>
#include <cmath>

#include "text/text.h"
#include "types/record.h"

namespace types {
namespace {

using record::nullable;
using record::omit_absent;
using record::required;

using M = ChatMetrics;
// The first four are nullable and make up the positional minimum of 4; WrittenForm::metrics
// expects these keys in this order, with the last three optional.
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

// Fills a local list, so on failure the caller receives only the error and no partly read
// messages.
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

namespace {

// Walks a text in the list writer's own form; each step consumes what it
// accepts and fails on anything the writer would not have written there.
class WrittenForm {
public:
  // Keeps a view, not a copy: the text must outlive the object.
  explicit WrittenForm(std::string_view text) : text_(text) {}

  // Accepts "[]" but not "[ ]", and nothing may follow the closing bracket, not even a newline. A
  // trailing comma fails because message() must then find another object.
  bool list() {
    if (!take('[')) return false;
    if (take(']')) return at_end();
    do {
      if (!message()) return false;
    } while (take(','));
    return take(']') && at_end();
  }

private:
  bool message() {
    if (!(take(R"({"role":)") && string() && take(R"(,"content":)") && string())) return false;
    // A failed take() does not move, so an absent key simply falls through to the next test. Once
    // the key is present its value must be valid; "images" before "metrics" is refused.
    if (take(R"(,"metrics":)") && !metrics()) return false;
    if (take(R"(,"images":)") && !images()) return false;
    return take('}');
  }

  bool metrics() {
    if (!(take(R"({"eval_count":)") && count_or_null() && take(R"(,"tokens_per_second":)") &&
          number_or_null() && take(R"(,"time_to_first_token_ms":)") && count_or_null() &&
          take(R"(,"total_ms":)") && count_or_null()))
      return false;
    // Unlike the four above, the optional figures may not be null, because an absent one is left
    // out altogether.
    if (take(R"(,"prompt_tokens":)") && !count()) return false;
    if (take(R"(,"cost":)") && !number()) return false;
    if (take(R"(,"cached_tokens":)") && !count()) return false;
    return take('}');
  }

  bool images() {
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      if (!string()) return false;
    } while (take(','));
    return take(']');
  }

  // A quoted text as append_string writes it: valid UTF-8, with only the
  // escapes it uses.
  bool string() {
    if (!take('"')) return false;
    // First byte after the opening quote. For "ab" at the start of the text, start is 1 and at_
    // ends at 4, so the slice checked at the end is 4 - 1 - 1 = 2 bytes long.
    const std::size_t start = at_;
    for (;;) {
      if (at_ >= text_.size()) return false;
      const char c = text_[at_++];
      // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be
      // negative and be mistaken for control bytes.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '"') break;
      if (c != '\\') continue;
      if (at_ >= text_.size()) return false;
      const char escape = text_[at_++];
      // Only these seven short escapes pass; an escaped slash, though valid JSON, is refused.
      if (std::string_view("\"\\bfnrt").find(escape) != std::string_view::npos) continue;
      // \u00xx, lower-case, only for the control bytes without a short escape.
      if (escape != 'u' || text_.size() - at_ < 4 || text_.compare(at_, 2, "00") != 0) return false;
      const char high = text_[at_ + 2], low = text_[at_ + 3];
      const bool hex_low = (low >= '0' && low <= '9') || (low >= 'a' && low <= 'f');
      if ((high != '0' && high != '1') || !hex_low) return false;
      const int byte = (high - '0') * 16 + (low <= '9' ? low - '0' : low - 'a' + 10);
      if (byte == '\b' || byte == '\f' || byte == '\n' || byte == '\r' || byte == '\t')
        return false;
      at_ += 4;
    }
    // Escapes are plain ASCII, so the raw slice can be checked without decoding them.
    return text::is_utf8(text_.substr(start, at_ - 1 - start));
  }

  // An unsigned 64-bit integer in plain digits, without leading zeros.
  bool count() {
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9')
      ++at_;
    // Refuses an empty run of digits and "007", while a lone "0" passes.
    if (at_ == start || (text_[start] == '0' && at_ - start > 1)) return false;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text_.data() + start, text_.data() + at_, value);
    // A value too large for 64 bits, such as 18446744073709551616, sets ec and is refused.
    return ec == std::errc() && end == text_.data() + at_;
  }

  // A finite number exactly as append_number writes it.
  bool number() {
    const std::size_t start = at_;
    while (at_ < text_.size() &&
           std::string_view("0123456789+-.eE").find(text_[at_]) != std::string_view::npos)
      ++at_;
    const std::string_view token = text_.substr(start, at_ - start);
    double value = 0;
    // from_chars may stop early: "1-2" parses as 1 and leaves end at the minus sign, so end is
    // compared with the token's end.
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (token.empty() || ec != std::errc() || end != token.data() + token.size() ||
        !std::isfinite(value))
      return false;
    // Writing the value again and comparing refuses any other spelling of the same number.
    std::string written;
    append_number(written, value);
    return written == token;
  }

  bool count_or_null() { return take("null") || count(); }
  bool number_or_null() { return take("null") || number(); }

  // Both overloads move at_ only on a match, which the tests for optional keys and for null depend
  // on.
  bool take(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool take(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  bool at_end() const { return at_ == text_.size(); }

  std::string_view text_;
  // Stays at or below text_.size(), since each advance is bounds-checked first; substr in take()
  // would throw beyond that.
  std::size_t at_ = 0;
};

} // namespace

bool is_written_messages_text(std::string_view text) {
  return WrittenForm(text).list();
}

// Sends only the role and content of each message, leaving out metrics and images. An empty span
// gives an empty "messages" array.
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
  // The comma joins the list to the members of rest, which must therefore be an object with at
  // least one member: {"stream":true} continues the text as "stream":true} and its closing brace
  // ends the whole request.
  out += "],";
  // "{...}" less its opening brace.
  out.append(dump(rest), 1);
  return out;
}

} // namespace types
