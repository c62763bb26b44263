// The non-streaming chat-completions call to a cloud provider.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "llm/target.h"
#include "net/http.h"
#include "types/json.h"

namespace llm {

using Json = types::Json;

// {"model", "messages", "stream": false, "temperature": 0.2, ["tools"]}.
Json agent_body(std::string_view model, std::span<const Json> messages,
                std::optional<std::span<const Json>> tools = std::nullopt);

struct TimedOut {};
struct Failed {
  std::string message;
};
using CallError = std::variant<TimedOut, Failed>;

// Posts `body` to the target's chat-completions endpoint and waits for the
// whole reply within `limit`. The answer is normalised to
// {"message": {"role", "content", "thinking", ["tool_calls"]}, ["usage"]}.
// One request, never retried. Raising `cancel` ends the wait; the result of a
// cancelled call is then of no use to the caller.
std::expected<Json, CallError> agent_request(net::Client& client, const OpenAiTarget& target,
                                             const Json& body, std::chrono::milliseconds limit,
                                             const std::atomic<bool>* cancel = nullptr);

// One tool call of an assistant turn, with the id paired to it by the caller.
struct HistoryCall {
  std::string id;
  std::string name;
  Json arguments;
};

// The assistant turn in chat-completions form, to append to the history.
Json assistant_history(std::string_view content, std::string_view reasoning,
                       std::span<const HistoryCall> calls);

} // namespace llm
