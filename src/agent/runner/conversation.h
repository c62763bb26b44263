// One run's conversation with its model: the tool list, the history in the
// dialect of the back end in force, the requests and the reading of replies.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/runner/runner.h"
#include "agent/tools.h"
#include "llm/target.h"
#include "types/json.h"

namespace agent::runner {

using Json = types::Json;

struct AskTimedOut {};
struct AskStopped {};
using AskError = std::variant<AskTimedOut, AskStopped, std::string>;

struct Reply {
  std::string content;
  std::string thinking;
  std::vector<std::string> ids; // one per call
};

class Conversation {
public:
  // Builds the tools, the prompt and the first two messages; emits the
  // context report and the opening notes.
  Conversation(Session& session, Env env, const llm::Backend& backend);

  std::expected<Json, AskError> ask(bool with_tools, std::chrono::seconds timeout);
  void record_usage(const Json& reply);
  Reply read_reply(const Json& reply, std::size_t calls) const;
  void push_assistant(const std::string& content, const std::string& thinking,
                      const std::vector<tools::ToolCall>& calls,
                      const std::vector<std::string>& ids);
  void push_user(std::string text);
  void push_tool_result(const std::string& name, const std::string& id, std::string text);
  void push_screenshot(const std::string& png);
  // Offers the page view when the project has a page by now.
  void reoffer_preview();
  void pop() {
    if (!history.empty()) history.pop_back();
  }

  std::vector<Json> history;
  std::vector<Json> schemas;
  std::vector<std::string> names;
  std::string names_joined;
  std::string model;
  std::optional<llm::Backend> backend_override;
  tools::Tools tools;

  // The back end in force: the override after a model switch, else the run's.
  const llm::Backend& current_backend() const { return backend(); }

private:
  // The catalogue in table order, each tool under its own condition.
  void offer_tools();
  void offer(std::vector<Json> more);
  const llm::Backend& backend() const { return backend_override ? *backend_override : base_; }
  bool local() const { return std::holds_alternative<llm::Ollama>(backend()); }

  Session& session_;
  Env env_;
  llm::Backend base_;
};

// One request to the local model server's /api/chat.
std::expected<Json, AskError> chat_request(net::Client& http, const std::string& endpoint,
                                           const Json& body, std::chrono::seconds timeout,
                                           const std::atomic<bool>* cancel);

} // namespace agent::runner
