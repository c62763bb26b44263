/*
 * Extracts the payloads from event-stream lines and turns chat-completion chunks into chat events,
 * while collecting the figures for the final metrics. Each call to feed handles one payload and
 * may update counts, timings and the three end flags. A stream ends through the "[DONE]" payload,
 * through an error, or through finish_eof when the body closes after a finish reason.
 */
#include "llm/sse.h"

#include <fmt/format.h>

#include "text/text.h"
#include "types/json.h"

namespace llm {
namespace {

using Json = types::Json;

} // namespace

std::optional<std::string_view> sse_data(std::string_view line) {
  // Lines may end in CR LF, and the CR would otherwise remain.
  line = text::ascii_trim_end(line, "\r");
  if (line.starts_with(':') || !line.starts_with("data:")) return std::nullopt;
  line.remove_prefix(5);
  if (line.starts_with(' ')) line.remove_prefix(1);
  return text::trim(line);
}

// `start_` is read from `now_`, which works because the class declares `now_` first; members are
// initialised in order of declaration.
SseChatParser::SseChatParser(std::string provider, Now now)
    : provider_(std::move(provider)), now_(std::move(now)), start_(now_()) {}

std::vector<types::ChatEvent> SseChatParser::feed(std::string_view payload) {
  std::vector<types::ChatEvent> events;
  if (payload == "[DONE]") {
    done_ = true;
    events.emplace_back(types::ChatEvent::Done{metrics()});
    return events;
  }
  const Json value = types::parse_or_discarded(payload);
  // A payload that is not JSON is skipped without ending the stream.
  if (value.is_discarded()) return events;

  if (const Json* error = member(value, "error"); error && !error->is_null()) {
    errored_ = true;
    std::string message = "unknown error";
    if (error->is_string()) {
      message = error->get<std::string>();
    } else if (const Json* text = member(*error, "message"); text && text->is_string()) {
      message = text->get<std::string>();
    }
    events.emplace_back(types::ChatEvent::Error{fmt::format("{}: {}", provider_, message)});
    return events;
  }

  // Read before the choices, because the chunk with the usage may have an empty choices array and
  // would return below. A later count replaces an earlier one, and a chunk without it leaves the
  // old value.
  if (const Json* usage = member(value, "usage")) {
    if (auto count = whole_count(member(*usage, "completion_tokens"))) completion_tokens_ = count;
    if (auto count = whole_count(member(*usage, "prompt_tokens"))) prompt_tokens_ = count;
    const Json* details = member(*usage, "prompt_tokens_details");
    auto cached = whole_count(details ? member(*details, "cached_tokens") : nullptr);
    if (!cached) cached = whole_count(member(*usage, "prompt_cache_hit_tokens"));
    if (cached) cached_tokens_ = cached;
    if (const Json* cost = member(*usage, "cost"); cost && cost->is_number())
      cost_ = cost->get<double>();
  }

  const Json* choices = member(value, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return events;
  const Json& choice = choices->front();
  const Json* delta = member(choice, "delta");
  if (delta && delta->is_object()) {
    const std::string* reasoning = nonempty_text(delta, "reasoning_content");
    if (!reasoning) reasoning = nonempty_text(delta, "reasoning");
    const std::string* content = nonempty_text(delta, "content");
    if (reasoning) {
      // Thinking starts the clock for the token rate, but not the time to first token, which waits
      // for the first content.
      if (!first_output_) first_output_ = now_();
      events.emplace_back(types::ChatEvent::Thinking{*reasoning});
    } else if (content && !first_output_) {
      first_output_ = now_();
    }
    if (content) {
      if (!first_token_ms_) first_token_ms_ = millis_between(start_, now_());
      ++content_pieces_;
      events.emplace_back(types::ChatEvent::Token{*content});
    }
  }
  // Only noted, not treated as the end: the usage chunk and the end marker may still follow.
  if (const Json* reason = member(choice, "finish_reason"); reason && !reason->is_null())
    finished_ = true;
  return events;
}

types::ChatMetrics SseChatParser::metrics() const {
  const Instant now = now_();
  types::ChatMetrics m;
  // Without a reported count, the number of content pieces stands in for it.
  if (completion_tokens_)
    m.eval_count = completion_tokens_;
  else if (content_pieces_ > 0)
    m.eval_count = content_pieces_;
  // The clock starts when the first output arrives, so that token is not counted: 41 tokens over 2
  // s give 40 / 2 = 20 per second. Below half a second no rate is given, as the short span would
  // distort it.
  if (first_output_ && m.eval_count && *m.eval_count > 1) {
    const double seconds = seconds_between(*first_output_, now);
    if (seconds >= 0.5) m.tokens_per_second = static_cast<double>(*m.eval_count - 1) / seconds;
  }
  m.time_to_first_token_ms = first_token_ms_;
  m.total_ms = millis_between(start_, now);
  m.prompt_tokens = prompt_tokens_;
  m.cost = cost_;
  m.cached_tokens = cached_tokens_;
  return m;
}

std::optional<types::ChatMetrics> SseChatParser::finish_eof() {
  if (done_ || errored_ || !finished_) return std::nullopt;
  // Marks the stream as ended, so a second call gives nothing and the final metrics are handed out
  // once.
  done_ = true;
  return metrics();
}

} // namespace llm
