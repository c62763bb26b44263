/*
 * Streams one chat from the local model server and turns whatever happens into chat events. An
 * address error is emitted before any flag or request exists; after that, the wait for the
 * response head, the reading of an error body and the reading of the reply lines all watch the
 * same cancel flag. Lines go through one ChatParser, which also supplies the metrics of a
 * cancelled reply. The switch over the ways a body can end works only through handlers, so it
 * knows nothing of the line format.
 */
#include "ollama/chat.h"

#include <fmt/format.h>

#include "ollama/chat_parser.h"
#include "ollama/chat_reply.h"
#include "ollama/endpoint.h"
#include "ollama/errors.h"
#include "ollama/stream.h"
#include "store/settings.h"
#include "types/record.h"

namespace types {

namespace {
// Writing and reading share this table, so a member added here takes part in both directions.
constexpr auto kOptionFields = std::tuple{
    record::nullable("temperature", &ChatOptions::temperature),
    record::nullable("num_ctx", &ChatOptions::num_ctx),
    record::nullable("think", &ChatOptions::think),
};
} // namespace

Json to_json(const ChatOptions& options) {
  return record::write(options, kOptionFields);
}

template <> std::expected<ChatOptions, std::string> read<ChatOptions>(const Json& value) {
  return record::read<ChatOptions>(value, {.name = "ChatOptions", .positional_min = 3},
                                   kOptionFields);
}

} // namespace types

namespace ollama {
namespace {

using Json = types::Json;

std::string chat_body(const std::string& model, std::span<const types::ChatMessage> messages,
                      const types::ChatOptions& options) {
  // Unset options are left out instead of being sent as null. "think" goes at the top level of the
  // request, while temperature and num_ctx belong inside "options".
  Json settings = Json::object();
  if (options.temperature) settings["temperature"] = *options.temperature;
  if (options.num_ctx) settings["num_ctx"] = *options.num_ctx;
  Json rest = {{"stream", true}, {"options", std::move(settings)}, {"keep_alive", "30m"}};
  if (options.think) rest["think"] = *options.think;
  return types::chat_request_text(model, messages, rest);
}

} // namespace

void chat_stream(state::AppState& app, const std::string& key, const std::string& model,
                 std::span<const types::ChatMessage> messages, const types::ChatOptions& options,
                 const Emit& emit) {
  auto address = endpoint(app);
  if (!address) {
    emit(types::ChatEvent::Error{address.error()});
    return;
  }
  // Declared before the exchange, so the flag stays registered until the exchange has been
  // destroyed.
  CancelGuard guard(app, key);
  ChatParser parser;
  auto fail = [&](const std::string& text) {
    store::log(*app.db, "error", "chat", fmt::format("Chat with {} failed: {}", model, text));
    emit(types::ChatEvent::Error{text});
  };
  // Cancelling counts as a normal end: the event is Done with what the parser measured so far, and
  // nothing is logged.
  auto cancelled = [&] { emit(types::ChatEvent::Done{parser.partial_metrics()}); };

  Exchange exchange(app.http, {.method = net::Method::Post,
                               .url = fmt::format("{}/api/chat", *address),
                               .headers = {{"Content-Type", "application/json"}},
                               .body = chat_body(model, messages, options)});
  auto head = wait(exchange.head(), guard.flag(), limits().reply);
  // The cancelled and timed-out alternatives must be ruled out first; std::get<0> below throws if
  // either is held.
  if (std::holds_alternative<Cancelled>(head)) return cancelled();
  if (std::holds_alternative<TimedOut>(head))
    return fail(fmt::format("{} did not start responding in time.", model));
  auto& reply = std::get<0>(head);
  if (!reply) return fail(network_error(*address, reply.error()));
  if (reply->status < 200 || reply->status > 299) {
    // Reading the error body can itself be cancelled; no body then means Done, not a failure.
    auto body = read_error_body(exchange, guard.flag());
    if (!body) return cancelled();
    return fail(http_err(reply->status, *body));
  }

  // True once the reply has ended: the final line or an error line.
  auto handle = [&](std::string_view line) {
    // One line can give thinking, text and the end together, so all its events go out before the
    // end is tested. An error is logged here because returning true skips the fail handler, which
    // would send a second event.
    for (const types::ChatEvent& event : parser.feed_line(line)) {
      if (const auto* error = std::get_if<types::ChatEvent::Error>(&event))
        store::log(*app.db, "error", "chat",
                   fmt::format("Chat with {} failed: {}", model, error->message));
      emit(event);
    }
    return parser.done() || parser.errored();
  };
  read_reply(exchange, guard.flag(), model, "Ollama",
             {.line = handle,
              .at_end = [&] { return parser.done() || parser.errored(); },
              .cancelled = cancelled,
              .fail = fail});
}

void read_reply(Exchange& exchange, const CancelFlag& flag, std::string_view model_label,
                std::string_view peer, const ReplyHandlers& handlers) {
  LineBuf lines;
  BodyRead read =
      read_lines(exchange, flag, lines, [&](std::string& line) { return handlers.line(line); });
  switch (read.end) {
  case BodyEnd::Stopped:
    return;
  case BodyEnd::Cancelled:
    return handlers.cancelled();
  case BodyEnd::TimedOut:
    return handlers.fail(
        fmt::format("{} stopped responding (no data for 5 minutes).", model_label));
  case BodyEnd::Failed:
    return handlers.fail(fmt::format("Connection to {} dropped: {}", peer, read.error.message));
  case BodyEnd::TooLong:
    return handlers.fail(
        fmt::format("{} sent a line longer than {}; the reply was stopped.", peer, kMaxLineText));
  case BodyEnd::Ended:
    // The last line may arrive without a line break, so the remainder is handled like any other
    // line before completeness is judged. If it ends the reply, at_end is not asked.
    if (auto rest = lines.finish(); rest && handlers.line(*rest)) return;
    if (handlers.at_end()) return;
    return handlers.fail(fmt::format("{} closed the connection before the reply finished.", peer));
  }
}

} // namespace ollama
