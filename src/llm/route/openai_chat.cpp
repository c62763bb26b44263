/*
 * Streams a cloud model's reply to the caller's `emit` and ends it on completion, failure or
 * cancellation. The reference is resolved to a target, the request is sent, and once a success
 * status arrives each line goes through sse_data into an SseChatParser, whose events are passed on
 * in order. Local models are handed over to chat_stream instead. The cancel guard's flag is given
 * to each waiting step, and the `fail` and `cancelled` closures are shared by all of them, so that
 * every way out reports in the same form.
 */
#include "llm/route/openai_chat.h"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "llm/errors.h"
#include "llm/redact.h"
#include "llm/route/resolve.h"
#include "llm/sse.h"
#include "ollama/chat_reply.h"
#include "ollama/stream.h"
#include "store/settings.h"
#include "text/text.h"

namespace llm {
namespace {

using Json = types::Json;

// An unset temperature is left out of the body, which leaves the choice to the provider.
std::string completion_body(const OpenAiTarget& target,
                            std::span<const types::ChatMessage> messages,
                            const types::ChatOptions& options, bool stream_options) {
  Json rest = {{"stream", true}};
  if (stream_options) rest["stream_options"] = {{"include_usage", true}};
  if (options.temperature) rest["temperature"] = *options.temperature;
  return types::chat_request_text(target.model, messages, rest);
}

// Sets no time limit and no cancel flag on the request; the caller applies both while waiting on
// the exchange.
net::Request completion_request(const OpenAiTarget& target, std::string body) {
  std::string_view base = target.base_url;
  base = text::ascii_trim_end(base, "/");
  net::Request request{.method = net::Method::Post,
                       .url = fmt::format("{}/chat/completions", base),
                       .body = std::move(body)};
  if (target.key) request.headers.emplace_back("Authorization", "Bearer " + *target.key);
  for (const auto& header : target.headers)
    request.headers.push_back(header);
  request.headers.emplace_back("Content-Type", "application/json");
  return request;
}

// A refusal that reads as the provider not knowing "stream_options".
bool refuses_stream_options(int status, std::string body) {
  // Only the two statuses used for a malformed or unacceptable body qualify. One matching word is
  // enough: a broad one such as "unknown" may match another complaint, which costs one more
  // request before the error is reported.
  if (status != 400 && status != 422) return false;
  body = text::ascii_lower(body);
  static constexpr std::array<std::string_view, 7> kWords = {
      "stream_options",        "include_usage", "unrecognized", "unknown",
      "additional properties", "extra inputs",  "not permitted"};
  return std::any_of(kWords.begin(), kWords.end(),
                     [&](std::string_view word) { return body.find(word) != body.npos; });
}

std::optional<std::string> retry_after(const net::Head& head) {
  auto value = head.header("retry-after");
  if (!value) return std::nullopt;
  const bool printable = std::all_of(value->begin(), value->end(), [](unsigned char c) {
    return (c >= 0x20 && c <= 0x7E) || c == '\t';
  });
  if (!printable) return std::nullopt;
  // Copied, so the hint does not depend on the lifetime of the head it came from.
  return std::string(*value);
}

} // namespace

void openai_chat(state::AppState& app, const std::string& key, const std::string& model,
                 std::span<const types::ChatMessage> messages, const types::ChatOptions& options,
                 const ollama::Emit& emit) {
  using namespace ollama;
  auto backend = resolve(app, model);
  // Nothing has been logged or registered for cancelling yet, so a failed lookup ends with this
  // one event.
  if (!backend) {
    emit(types::ChatEvent::Error{backend.error()});
    return;
  }
  // The engine sends only cloud references here, and they resolve to a provider.
  if (!std::holds_alternative<OpenAi>(*backend))
    return chat_stream(app, key, model, messages, options, emit);
  // `target` refers into `backend`, and `secret` views the key inside it, so `backend` must stay
  // alive and unchanged until the function returns.
  const OpenAiTarget& target = std::get<OpenAi>(*backend).target;
  const std::optional<std::string_view> secret =
      target.key ? std::optional<std::string_view>(*target.key) : std::nullopt;

  store::log(*app.db, "info", "chat",
             fmt::format("Cloud chat started with {} ({})", target.name, target.model));
  CancelGuard guard(app, key);
  SseChatParser parser(target.name);
  // Masks once and uses the same text for the log and the event. Failures after this point must go
  // through here, or the key could reach either of them.
  auto fail = [&](std::string_view text) {
    std::string masked = redact(text, secret);
    store::log(
        *app.db, "error", "chat",
        fmt::format("Cloud chat with {} ({}) failed: {}", target.name, target.model, masked));
    emit(types::ChatEvent::Error{std::move(masked)});
  };
  // A cancelled chat ends with Done and the metrics gathered so far, not with an error.
  auto cancelled = [&] { emit(types::ChatEvent::Done{parser.metrics()}); };

  // Declared outside the loop because the accepted exchange is still needed to read the reply.
  // Being optional, it lets a second attempt destroy the first exchange and build a new one in its
  // place.
  std::optional<Exchange> exchange;
  // Runs at most twice. The first pass asks for usage figures; if the provider refuses that field,
  // the second goes without it, and with the flag cleared any further refusal is final.
  for (bool stream_options = true;;) {
    exchange.emplace(app.http, completion_request(target, completion_body(target, messages, options,
                                                                          stream_options)));
    auto head = wait(exchange->head(), guard.flag(), limits().reply);
    if (std::holds_alternative<Cancelled>(head)) return cancelled();
    if (std::holds_alternative<TimedOut>(head))
      return fail(fmt::format("{} did not start responding in time.", target.name));
    // Cancellation and time-out have returned above, so the variant must hold its first
    // alternative here: the head or a transport error.
    auto& reply = std::get<0>(head);
    if (!reply) return fail(net_error(target.name, reply.error()));
    const int status = reply->status;
    if (status >= 200 && status <= 299) break;
    auto wait_hint = retry_after(*reply);
    auto body = read_error_body(*exchange, guard.flag());
    // No body means that the wait was cancelled, not that the body was empty.
    if (!body) return cancelled();
    if (stream_options && refuses_stream_options(status, *body)) {
      stream_options = false;
      continue;
    }
    return fail(http_error_message(target.name, static_cast<std::uint16_t>(status), *body,
                                   wait_hint, target.model));
  }

  // True once the reply has ended: the end marker, or an error payload.
  auto handle = [&](std::string_view line) {
    auto payload = sse_data(line);
    if (!payload) return false;
    for (types::ChatEvent& event : parser.feed(*payload)) {
      // Errors found by the parser take the way through `fail` to be masked and logged. Returning
      // true ends the reading, and events after the error are dropped.
      if (auto* error = std::get_if<types::ChatEvent::Error>(&event)) {
        fail(error->message);
        return true;
      }
      emit(event);
    }
    return parser.done();
  };
  read_reply(*exchange, guard.flag(), target.name, target.name,
             {.line = handle,
              .at_end =
                  [&] {
                    // After the end marker the Done event has already been sent by `handle`, and
                    // sending another would end the chat twice. Without the marker, a finish
                    // reason seen earlier is enough to send Done; with neither, nothing is emitted
                    // and the result is false.
                    if (parser.done()) return true;
                    auto metrics = parser.finish_eof();
                    if (metrics) emit(types::ChatEvent::Done{*metrics});
                    return metrics.has_value();
                  },
              .cancelled = cancelled,
              .fail = fail});
}

} // namespace llm
