/*
 * Turns each line of the local server's stream into zero or more chat events and keeps the timing
 * needed for metrics. The end of a normal reply uses the server's own counts, while a cancelled
 * one is estimated from the pieces seen and the clock passed in.
 */
#include "ollama/chat_parser.h"
#include "types/json.h"

#include <fmt/format.h>

namespace ollama {
namespace {

using Json = types::Json;
using llm::member;
using llm::nonempty_text;

} // namespace

ChatParser::ChatParser(llm::Now now) : now_(std::move(now)), start_(now_()) {}

std::vector<types::ChatEvent> ChatParser::feed_line(std::string_view line) {
  std::vector<types::ChatEvent> events;
  const Json value = types::parse_or_discarded(line);
  // Unreadable lines are skipped without ending the reply.
  if (value.is_discarded()) return events;
  if (const Json* error = member(value, "error"); error && error->is_string()) {
    errored_ = true;
    events.emplace_back(
        types::ChatEvent::Error{fmt::format("Ollama: {}", error->get_ref<const std::string&>())});
    return events;
  }
  const Json* message = member(value, "message");
  if (const std::string* thinking = nonempty_text(message, "thinking"))
    events.emplace_back(types::ChatEvent::Thinking{*thinking});
  if (const std::string* content = nonempty_text(message, "content")) {
    // Only visible text sets the first token time; thinking does not.
    if (!first_token_ms_) {
      first_token_ = now_();
      first_token_ms_ = llm::millis_between(start_, *first_token_);
    }
    ++content_pieces_;
    events.emplace_back(types::ChatEvent::Token{*content});
  }
  if (const Json* done = member(value, "done"); done && done->is_boolean() && done->get<bool>()) {
    done_ = true;
    types::ChatMetrics m;
    m.eval_count = llm::whole_count(member(value, "eval_count"));
    const auto duration = llm::whole_count(member(value, "eval_duration"));
    // The duration is in nanoseconds: 50 tokens in 2000000000 give 25 per second. Zero is excluded
    // to avoid a division by zero.
    if (m.eval_count && duration && *duration != 0)
      m.tokens_per_second = static_cast<double>(*m.eval_count) / (*duration / 1e9);
    m.time_to_first_token_ms = first_token_ms_;
    m.total_ms = llm::millis_between(start_, now_());
    // Falls back to 0 instead of staying unset, so a finished reply still gets its usage row.
    m.prompt_tokens = llm::whole_count(member(value, "prompt_eval_count")).value_or(0);
    events.emplace_back(types::ChatEvent::Done{m});
  }
  return events;
}

types::ChatMetrics ChatParser::partial_metrics() const {
  const llm::Instant now = now_();
  types::ChatMetrics m;
  if (content_pieces_ > 0) m.eval_count = content_pieces_;
  // The rate counts the gaps after the first piece: 11 pieces over 2 seconds give 10 / 2 = 5 per
  // second. One piece has no gap to measure.
  if (first_token_ && content_pieces_ >= 2) {
    const double seconds = llm::seconds_between(*first_token_, now);
    if (seconds > 0) m.tokens_per_second = static_cast<double>(content_pieces_ - 1) / seconds;
  }
  m.time_to_first_token_ms = first_token_ms_;
  m.total_ms = llm::millis_between(start_, now);
  return m;
}

} // namespace ollama
