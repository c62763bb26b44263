// The built-in agent's run: starting it (`agent::start_session_from`), the
// step loop that asks the model and runs its tool calls, and the execution of
// one call with its approval, snapshot and checkpoint.
//
// A run's loop runs on one task of the runtime and blocks it: model calls and
// tool calls are strictly sequential, and the session's stop flag is polled
// every 150 ms while either is in flight. File tools run on the blocking pool.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/session.h"
#include "agent/tool_call.h"
#include "agent/tools.h"
#include "llm/target.h"
#include "types/agent_config.h"

namespace net {
class Client;
}
namespace rt {
class Runtime;
}
namespace state {
class StateRegistry;
}

namespace agent::runner {

struct Finished {};
struct Stopped {};
struct StoppedWithError {
  std::string message;
};
struct Failed {
  std::string message;
};
using RunOutcome = std::variant<Finished, Stopped, StoppedWithError, Failed>;

// What the loop runs with besides the session.
struct Env {
  net::Client& http;
  rt::Runtime& runtime;
};

// Runs the loop with a 900-second model time-out and emits the closing events.
void run(Session& session, Env env, const llm::Backend& backend);
RunOutcome run_with_timeout(std::chrono::seconds timeout, Session& session, Env env,
                            const llm::Backend& backend);

// The final reply's summary: trimmed, a leading "done:" (any case) removed.
std::string strip_done(std::string_view text);
// The `summary` of a tool_call event.
std::string call_label(std::string_view name, const types::Json& args);

struct CallDone {
  bool ok = false;
  std::string text;
};
using CallOutcome = std::variant<CallDone, Stopped>;

CallOutcome execute_call(const std::vector<std::string>& names, Session& session, Env env,
                         const llm::Backend& backend, const tools::Tools& tools,
                         const tools::ToolCall& call);

} // namespace agent::runner

namespace agent::prompt {
// The system prompt before its fragments.
std::string system(types::Access access, std::string_view root);
// Whether a reply announces a step without making it (applied to lower case).
bool promises(std::string_view lower);
} // namespace agent::prompt

namespace agent {

// The first validation message that applies to the configuration, if any.
std::optional<std::string> validate(const types::AgentConfig& config);

// Validates, resolves and prepares everything the run needs, creates and
// registers the session and starts its task; the run id. Blocks on files,
// the database and git: run it on the blocking pool.
std::expected<std::string, std::string>
start_session_from(state::StateRegistry& registry, rt::Runtime& runtime, types::AgentConfig config,
                   Session::Sink sink, std::optional<Session::CarryOver> carry = std::nullopt);

// Moves a free-model run to another free model when its model is busy
// (auto-picked built-in runs only).
void install_switcher(state::StateRegistry& registry, Session& session);

// The reduced task of a session that a flow created and registered itself:
// status "running", the step loop, the outcome row, `finished`.
void spawn_session(state::StateRegistry& registry, rt::Runtime& runtime,
                   std::shared_ptr<Session> session, llm::Backend backend);

} // namespace agent
