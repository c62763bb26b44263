/*
 * Sends one chat-completions request, waits for the whole reply and reduces it to a single shape,
 * whatever optional fields the provider used. A caller builds the body with agent_body, passes it
 * to agent_request, and turns the answer into a history entry with assistant_history for the next
 * round. Inside agent_request a reply passes three gates in order: transport, HTTP status, then
 * JSON content. The first that fails decides the CallError, and normalise sees just a reply that
 * passed them all. No state is kept between calls.
 */
#include "llm/chat.h"

#include <algorithm>

#include <fmt/format.h>

#include "llm/errors.h"
#include "llm/redact.h"
#include "text/text.h"
#include "types/json.h"

namespace llm {
namespace {

// The pointer leads into `j`, so it is valid only as long as `j` lives and is not changed.
const Json* member(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// Follows a JSON pointer of plain tokens ("0" indexes an array).
const Json* at_path(const Json& j, std::initializer_list<std::string_view> tokens) {
  const Json* at = &j;
  for (std::string_view token : tokens) {
    if (at->is_array()) {
      // Only the first element of an array can be reached: "0" on an empty array, or a token such
      // as "1", gives null.
      if (token != "0" || at->empty()) return nullptr;
      at = &at->front();
    } else if (!(at = member(*at, token))) {
      return nullptr;
    }
  }
  return at;
}

// Accepts tab and 0x20 to 0x7E; an empty value passes too.
bool printable(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](unsigned char c) { return (c >= 0x20 && c < 0x7F) || c == '\t'; });
}

// A null or missing content, as in a turn made of tool calls alone, becomes "", so readers find a
// string there in every case.
Json text_or_empty(const Json* value) {
  return value && value->is_string() ? *value : Json("");
}

// Keeps 12 and 0, but turns -1, 12.5 and "12" into null.
Json whole_count(const Json* value) {
  return value && (value->is_number_unsigned() ||
                   (value->is_number_integer() && value->get<std::int64_t>() >= 0))
             ? *value
             : Json();
}

Json normalise(const Json& message, const Json& reply) {
  Json out_message = {{"role", "assistant"},
                      {"content", text_or_empty(member(message, "content"))}};
  const Json* reasoning = member(message, "reasoning_content");
  // The fallback depends on the type, not on the text: an empty "reasoning_content" string still
  // wins over a filled "reasoning".
  if (!reasoning || !reasoning->is_string()) reasoning = member(message, "reasoning");
  out_message["thinking"] = text_or_empty(reasoning);
  if (const Json* calls = member(message, "tool_calls"); calls && calls->is_array())
    out_message["tool_calls"] = *calls;
  Json out = {{"message", std::move(out_message)}};
  if (const Json* usage = member(reply, "usage"); usage && usage->is_object()) {
    // These values pass through unchecked, and a missing one becomes an explicit null, so the key
    // is present either way.
    auto copy = [&](std::string_view key) {
      const Json* v = member(*usage, key);
      return v ? *v : Json();
    };
    Json cached = whole_count(at_path(*usage, {"prompt_tokens_details", "cached_tokens"}));
    // A reported 0 is a count and not null, so it stops the fallback to the flat field.
    if (cached.is_null()) cached = whole_count(member(*usage, "prompt_cache_hit_tokens"));
    out["usage"] = {{"prompt_tokens", copy("prompt_tokens")},
                    {"completion_tokens", copy("completion_tokens")},
                    {"cost", copy("cost")},
                    {"cached_tokens", std::move(cached)}};
  }
  return out;
}

} // namespace

Json agent_body(std::string_view model, std::span<const Json> messages,
                std::optional<std::span<const Json>> tools) {
  auto array = [](std::span<const Json> items) {
    // Starting from an explicit array makes an empty span serialise as [] and not as null.
    Json out = Json::array();
    for (const Json& item : items)
      out.push_back(item);
    return out;
  };
  Json body = {
      {"model", model}, {"messages", array(messages)}, {"stream", false}, {"temperature", 0.2}};
  // No value leaves the key out, while an empty span sends "tools": [].
  if (tools) body["tools"] = array(*tools);
  return body;
}

std::expected<Json, CallError> agent_request(net::Client& client, const OpenAiTarget& target,
                                             const Json& body, std::chrono::milliseconds limit,
                                             const std::atomic<bool>* cancel) {
  const std::optional<std::string_view> key =
      target.key ? std::optional<std::string_view>(*target.key) : std::nullopt;
  auto failed = [&](std::string message) {
    return std::unexpected(CallError(Failed{std::move(message)}));
  };

  std::string_view base = target.base_url;
  // Without the trim, a base ending in "/v1/" would give "/v1//chat/completions".
  base = text::ascii_trim_end(base, "/");
  net::Request request{.method = net::Method::Post,
                       .url = fmt::format("{}/chat/completions", base),
                       .body = types::dump(body),
                       .timeout = limit,
                       .cancel = cancel};
  if (target.key) request.headers.emplace_back("Authorization", "Bearer " + *target.key);
  for (const auto& header : target.headers)
    request.headers.push_back(header);
  request.headers.emplace_back("Content-Type", "application/json");

  auto reply = client.send(request);
  if (!reply) {
    const net::Error& error = reply.error();
    // Tested before `in_body`, so a time-out while the body is being read is still reported as
    // TimedOut and not as a read failure.
    if (error.timed_out) return std::unexpected(CallError(TimedOut{}));
    if (error.in_body)
      return failed(fmt::format("Reading {}'s reply failed: {}", target.name, error.message));
    return failed(redact(net_error(target.name, error), key));
  }

  std::optional<std::string_view> retry_after = reply->head.header("retry-after");
  // A value with control or non-ASCII bytes is dropped, which costs the message its retry hint but
  // nothing else.
  if (retry_after && !printable(*retry_after)) retry_after.reset();

  const int status = reply->status();
  if (status < 200 || status > 299)
    return failed(redact(http_error_message(target.name, static_cast<std::uint16_t>(status),
                                            reply->body, retry_after, target.model),
                         key));

  const Json parsed = types::parse_or_discarded(reply->body);
  if (parsed.is_discarded())
    return failed(fmt::format("{} sent a reply that is not JSON.", target.name));
  // A success status can still carry an error payload. It is looked for before the choices, since
  // such a reply would otherwise be reported as having none. An "error" of null counts as no
  // error.
  if (const Json* error = member(parsed, "error"); error && !error->is_null()) {
    std::string text = "unknown error";
    if (error->is_string()) {
      text = error->get<std::string>();
    } else if (const Json* m = member(*error, "message"); m && m->is_string()) {
      text = m->get<std::string>();
    }
    return failed(redact(fmt::format("{}: {}", target.name, text), key));
  }
  const Json* message = at_path(parsed, {"choices", "0", "message"});
  if (!message)
    return failed(redact(fmt::format("{} sent a reply with no choices.", target.name), key));
  return normalise(*message, parsed);
}

Json assistant_history(std::string_view content, std::string_view reasoning,
                       std::span<const HistoryCall> calls) {
  Json turn = {{"role", "assistant"}, {"content", content}};
  // A turn without calls ends here with role and content, so its reasoning is left out of the
  // history.
  if (calls.empty()) return turn;
  if (!text::trim(reasoning).empty()) turn["reasoning_content"] = reasoning;
  Json list = Json::array();
  // The arguments go out as a string holding JSON, not as a nested object: {"a": 1} is sent as the
  // text of that object.
  for (const HistoryCall& call : calls)
    list.push_back(
        {{"id", call.id},
         {"type", "function"},
         {"function", {{"name", call.name}, {"arguments", types::dump(call.arguments)}}}});
  turn["tool_calls"] = std::move(list);
  return turn;
}

} // namespace llm
