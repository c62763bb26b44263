/*
 * Downloads and deletes models on the local server. A download registers a cancel flag, posts the
 * request and turns each reply line into a progress, done or error event for the sink, logging the
 * outcome as well. A success line does not stop the reading; whether the download succeeded is
 * settled when the body ends. Deleting is a single request with a fixed time limit and no cancel
 * flag, and it returns its error to the caller.
 */
#include "ollama/pull.h"

#include <fmt/format.h>

#include "llm/stream_fields.h"
#include "ollama/endpoint.h"
#include "ollama/errors.h"
#include "ollama/stream.h"
#include "store/settings.h"
#include "types/json.h"

namespace types {

Json to_json(const PullEvent& event) {
  return std::visit(
      [](const auto& e) -> Json {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, PullEvent::Progress>) {
          // Unknown counts are written as null, so a progress event has the same four keys every
          // time.
          return {{"type", "progress"},
                  {"status", e.status},
                  {"completed", e.completed ? Json(*e.completed) : Json()},
                  {"total", e.total ? Json(*e.total) : Json()}};
        } else if constexpr (std::is_same_v<E, PullEvent::Done>) {
          return {{"type", "done"}};
        } else {
          return {{"type", "error"}, {"message", e.message}};
        }
      },
      static_cast<const pull_event::Variant&>(event));
}

} // namespace types

namespace ollama {
namespace {

using Json = types::Json;
using namespace std::chrono_literals;

constexpr auto kDeleteLimit = 30s;

void log(state::AppState& app, std::string_view level, std::string_view text) {
  store::log(*app.db, level, "models", text);
}

} // namespace

// The prefix keeps downloads apart from chats in the shared registry: cancelling a chat with the
// id "abc" leaves a download under "pull:abc" running.
std::string pull_key(std::string_view name) {
  return fmt::format("pull:{}", name);
}

// Nothing is returned for a line that is not an object or has neither a string error nor a string
// status; callers skip such lines. An error wins over a status on the same line, and any status
// other than exactly "success" counts as progress.
std::optional<types::PullEvent> parse_pull_line(std::string_view line) {
  const Json value = types::parse_or_discarded(line);
  if (!value.is_object()) return std::nullopt;
  if (const Json* error = llm::member(value, "error"); error && error->is_string())
    return types::PullEvent::Error{fmt::format("Ollama: {}", error->get_ref<const std::string&>())};
  const Json* status = llm::member(value, "status");
  if (!status || !status->is_string()) return std::nullopt;
  const auto& text = status->get_ref<const std::string&>();
  if (text == "success") return types::PullEvent::Done{};
  return types::PullEvent::Progress{.status = text,
                                    .completed = llm::whole_count(llm::member(value, "completed")),
                                    .total = llm::whole_count(llm::member(value, "total"))};
}

// A cancelled download ends with an error event, unlike a cancelled chat, which ends with Done. It
// is logged as a warning to set it apart from real failures.
void cancelled_pull(state::AppState& app, const std::string& name, const PullSink& sink) {
  log(app, "warn", fmt::format("Pull of {} cancelled", name));
  sink(types::PullEvent::Error{"Download cancelled."});
}

void pull_core(state::AppState& app, const std::string& name, const PullSink& sink) {
  auto address = endpoint(app);
  if (!address) {
    sink(types::PullEvent::Error{address.error()});
    return;
  }
  // Several pulls of one name may run together, each with its own flag; one cancel raises them
  // all.
  CancelGuard guard(app, pull_key(name));
  log(app, "info", fmt::format("Pulling {}", name));
  auto fail = [&](const std::string& message) {
    log(app, "error", fmt::format("Pull of {} failed: {}", name, message));
    sink(types::PullEvent::Error{message});
  };

  Exchange exchange(app.http, {.method = net::Method::Post,
                               .url = fmt::format("{}/api/pull", *address),
                               .headers = {{"Content-Type", "application/json"}},
                               .body = types::dump(Json{{"model", name}, {"stream", true}})});
  // This limit covers only the wait for the response head. The download itself may take far longer
  // and is watched by read_lines.
  auto head = wait(exchange.head(), guard.flag(), limits().reply);
  if (std::holds_alternative<Cancelled>(head)) return cancelled_pull(app, name, sink);
  if (std::holds_alternative<TimedOut>(head))
    return fail("Ollama did not start the download in time.");
  auto& reply = std::get<0>(head);
  if (!reply) return fail(network_error(*address, reply.error()));
  if (reply->status < 200 || reply->status > 299) {
    // A missing body means the cancel arrived while the error text was being read.
    auto body = read_error_body(exchange, guard.flag());
    if (!body) return cancelled_pull(app, name, sink);
    return fail(http_err(reply->status, *body));
  }

  bool succeeded = false;
  LineBuf lines;
  BodyRead read = read_lines(exchange, guard.flag(), lines, [&](std::string& line) {
    auto event = parse_pull_line(line);
    // Returning false keeps the reading going, so an unknown line does not end a download.
    if (!event) return false;
    // The error is logged and sent here, because the Stopped case below returns without reporting
    // anything.
    if (const auto* error = std::get_if<types::PullEvent::Error>(&*event)) {
      log(app, "error", fmt::format("Pull of {} failed: {}", name, error->message));
      sink(*event);
      return true;
    }
    // Remembered for the Ended case, which would otherwise report a failure after a clean end of
    // the body.
    if (std::holds_alternative<types::PullEvent::Done>(*event)) succeeded = true;
    sink(*event);
    return false;
  });
  switch (read.end) {
  case BodyEnd::Stopped:
    return;
  case BodyEnd::Cancelled:
    return cancelled_pull(app, name, sink);
  case BodyEnd::TimedOut:
    return fail("Download stalled (no data for 5 minutes).");
  case BodyEnd::Failed:
    return fail(fmt::format("Download interrupted: {}", read.error.message));
  case BodyEnd::TooLong:
    return fail(
        fmt::format("Ollama sent a line longer than {}; the download was stopped.", kMaxLineText));
  case BodyEnd::Ended:
    // Only a success line is taken from an unterminated remainder.
    if (auto rest = lines.finish()) {
      // A final {"status":"success"} without a line break still counts. Other remainders are
      // dropped, and without an earlier success the pull then fails with the general message
      // below.
      auto event = parse_pull_line(*rest);
      if (event && std::holds_alternative<types::PullEvent::Done>(*event)) {
        succeeded = true;
        sink(*event);
      }
    }
    if (!succeeded) return fail("Download ended before Ollama reported success.");
    log(app, "info", fmt::format("Pulled {}", name));
    return;
  }
}

std::expected<void, std::string> delete_core(state::AppState& app, const std::string& name) {
  auto address = endpoint(app);
  if (!address) return std::unexpected(address.error());
  // Blocks the calling thread until the reply, an error or the 30 second limit.
  auto reply = app.http->send({.method = net::Method::Delete,
                               .url = fmt::format("{}/api/delete", *address),
                               .headers = {{"Content-Type", "application/json"}},
                               .body = types::dump(Json{{"model", name}}),
                               .timeout = kDeleteLimit});
  // A request that got no reply is returned but not logged; a refusal by the server is both logged
  // and returned.
  if (!reply) return std::unexpected(network_error(*address, reply.error()));
  if (reply->status() < 200 || reply->status() > 299) {
    std::string message = http_err(reply->status(), reply->body);
    log(app, "error", fmt::format("Delete of {} failed: {}", name, message));
    return std::unexpected(message);
  }
  log(app, "info", fmt::format("Deleted {}", name));
  return {};
}

} // namespace ollama
