// One tool call: the offer check, approval, snapshot and checkpoint, and the
// tool itself raced against the session's stop flag.
#include <fmt/format.h>

#include <algorithm>
#include <future>

#include "agent/paths.h"
#include "agent/runner/runner.h"
#include "agent/tool_schemas.h"
#include "core/rt.h"

namespace agent::runner {

namespace {

constexpr std::string_view kDenied =
    "The user denied this action. Do not retry it; choose another approach or finish.";

// A tool's text or error, or the description of the failure that ended it.
struct JobResult {
  std::expected<std::string, std::string> value;
  std::optional<std::string> crash;
};

// Runs `work` on the blocking pool; nothing when the stop flag wins (the job
// runs on and its result is dropped).
std::optional<JobResult>
blocking_race(Session& session, rt::Runtime& runtime,
              std::function<std::expected<std::string, std::string>()> work) {
  auto promise = std::make_shared<std::promise<JobResult>>();
  auto future = promise->get_future();
  auto job = [promise, work = std::move(work)]() mutable {
    try {
      promise->set_value(JobResult{.value = work(), .crash = std::nullopt});
    } catch (const std::exception& e) {
      promise->set_value(JobResult{.value = std::string(), .crash = e.what()});
    }
  };
  if (!runtime.spawn_blocking(job)) job();
  while (future.wait_for(std::chrono::milliseconds(150)) != std::future_status::ready)
    if (session.stop_requested.load()) return std::nullopt;
  return future.get();
}

} // namespace

CallOutcome execute_call(const std::vector<std::string>& names, Session& session, Env env,
                         const tools::Tools& tools, const tools::ToolCall& call) {
  const std::string& name = call.name;
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    std::string offered;
    for (const auto& n : names)
      offered += (offered.empty() ? "" : ", ") + n;
    return CallDone{.ok = false,
                    .text = fmt::format("Error: tool {} {}. Available tools: {}.", name,
                                        tools::is_known(name) ? "is not available in this session"
                                                              : "does not exist",
                                        offered)};
  }

  if (tools::needs_approval(session.config().access, name)) {
    const bool allowed = session.request_approval(name, call.args, tools.preview(name, call.args));
    if (session.stop_requested.load()) return Stopped{};
    if (!allowed) return CallDone{.ok = false, .text = std::string(kDenied)};
  }

  if (name == "run_command") {
    auto result = tools.run_command(tools::text_arg(call.args, "command"),
                                    std::chrono::seconds(120), session.stop_requested);
    if (result.stopped) return Stopped{};
    return CallDone{.ok = result.ok, .text = std::move(result.text)};
  }

  std::optional<tools::Snapshot> snapshot;
  std::string rel;
  bool stored = false;
  if (name == "edit_file" || name == "write_file") {
    auto snap = tools.snapshot(tools::text_arg(call.args, "path"));
    if (!snap) return CallDone{.ok = false, .text = fmt::format("Error: {}", snap.error())};
    rel = paths::rel(tools.root, snap->path);
    stored = session.precheckpoint(*snap, rel);
    snapshot = std::move(*snap);
  }

  auto result = blocking_race(session, env.runtime, [tools, name, args = call.args] {
    return tools.execute_with(name, args);
  });
  if (!result) return Stopped{};
  CallDone done;
  if (result->crash)
    done = {.ok = false, .text = fmt::format("Error: tool crashed: {}", *result->crash)};
  else if (result->value)
    done = {.ok = true, .text = std::move(*result->value)};
  else
    done = {.ok = false, .text = fmt::format("Error: {}", result->value.error())};
  if (snapshot) {
    if (done.ok) {
      const bool created = session.checkpoint(std::move(*snapshot), rel);
      session.emit(
          types::AgentEvent::FileChanged{.path = rel, .kind = created ? "created" : "modified"});
    } else if (stored) {
      session.drop_precheckpoint(snapshot->path);
    }
  }
  return done;
}

} // namespace agent::runner
