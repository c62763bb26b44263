// Evaluation runs: one agent (a harness and a model) works through the tasks
// of a suite one after another, each in a throwaway workspace registered with
// the sandbox, and every task is judged by its check.
//
// The runner reaches agent sessions only through `Driven` and the hooks, so
// it is tested against a fake session and wired to the built-in agent by the
// command layer above it. One run at a time: `State` holds a busy map whose
// entries live as long as their `Slot`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/state.h"
#include "evals/check.h"
#include "evals/run.h"
#include "evals/suite.h"
#include "types/agent_config.h"
#include "types/agent_session.h"

namespace rt {
class Runtime;
}

namespace evals::runner {

// A live agent session as the runner drives it.
class Driven {
public:
  virtual ~Driven() = default;
  virtual std::string id() const = 0;
  virtual std::vector<std::string> pending_approvals() const = 0;
  virtual void approve(const std::string& approval_id) = 0;
  virtual void stop() = 0;
  virtual bool finished() const = 0;
  virtual types::AgentSessionSummary summary() const = 0;
  // The message of the run's newest "error" event, if any.
  virtual std::optional<std::string> last_error() const = 0;
};

// One usage row of a run, as the totals need it.
struct UsageRow {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::optional<double> cost;
  bool unpriced = false;
};

struct UsageTotals {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::optional<double> cost; // the priced rows' costs; none when no row qualifies
};
UsageTotals usage_totals(const std::vector<UsageRow>& rows);

struct Hooks {
  // Starts a session for the configuration and hands it back live.
  std::function<std::expected<std::shared_ptr<Driven>, std::string>(types::AgentConfig)> start;
  std::function<std::vector<UsageRow>(const std::string& run_id)> usage;
  std::function<void(const EvalRun&)> save;
  // Runs a check off the runtime's task threads and waits for it.
  std::function<CheckOutcome(const std::filesystem::path&, const std::string&,
                             std::chrono::milliseconds)>
      check;
  std::function<void(std::string_view text)> log; // activity rows, source "evals"
};

// The waits of a run; constants but for tests.
struct Timing {
  std::chrono::milliseconds poll{100};
  std::chrono::milliseconds grace{30'000};
  std::chrono::milliseconds check{60'000};
};
// Test-only: the timing every new run takes.
Timing& timing_for_tests();

// A time limit of this many seconds, at most what the steady clock can count
// from now (so 2^64-1 s means "no limit", not an overflow).
std::chrono::milliseconds limit_seconds(std::uint64_t seconds);

struct DriveReport {
  bool stopped = false;
  bool timed_out = false;
  bool ended = false;
};
// Approves everything, polls, asks the session to stop at `limit` or when
// `stop` rises, and waits `grace` for it to end.
DriveReport drive_session(Driven& session, std::chrono::steady_clock::time_point started,
                          std::chrono::milliseconds limit, std::chrono::milliseconds grace,
                          const std::atomic<bool>& stop, const std::function<void()>& tick,
                          std::chrono::milliseconds poll = timing_for_tests().poll);

// How a driven session ended, as both runners judge it: stopped by the
// caller, not ended after the grace, timed out, failed before any tool call,
// failed, or finished. Checked in that order.
enum class Ending { Stopped, NotEnded, TimedOut, FailedEarly, Failed, Finished };
struct RunEnd {
  Ending ending = Ending::Finished;
  // Not ended: "The agent did not stop."; failed before any tool call: the
  // run's last error, else "The agent failed before doing anything."; failed:
  // the run's last error, if any.
  std::optional<std::string> error;
};
RunEnd classify(const DriveReport& report, const types::AgentSessionSummary& summary,
                const Driven& session);

struct TaskContext {
  std::size_t index = 0;
  std::string prefix; // the run id's first 8 characters
  std::filesystem::path workspaces;
  std::string model;
  types::Harness harness = types::Harness::Vessric;
  Timing timing;
  const std::atomic<bool>* stop = nullptr;
  const Hooks* hooks = nullptr;
  std::function<void(const types::Json&)> send;
};

// The task's result, or nothing when the run was stopped while it worked.
std::optional<TaskResult> run_task(const Task& task, const TaskContext& context);

// The prompt and the configuration a task's session runs with.
std::string prompt(const Task& task);
types::AgentConfig task_config(const Task& task, const std::filesystem::path& workspace,
                               const std::string& model, types::Harness harness);

// Keeps the 20 newest folders of the workspace folder; other entries stay.
void prune_workspaces(const std::filesystem::path& folder);

// A busy map: run id to stop flag.
struct BusyMap {
  std::mutex mutex;
  std::map<std::string, state::StopFlag> entries;
  std::size_t count();
  // Raises the entry's flag when it is there.
  void stop(const std::string& id);
};

// One entry of a busy map, removed when the slot goes.
class Slot {
public:
  // The slot, or nothing when the map holds an entry already.
  static std::optional<Slot> take(const std::shared_ptr<BusyMap>& map, std::string id,
                                  state::StopFlag flag);
  Slot(Slot&& other) noexcept;
  Slot& operator=(Slot&&) = delete;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot();

private:
  Slot(std::shared_ptr<BusyMap> map, std::string id) : map_(std::move(map)), id_(std::move(id)) {}
  std::shared_ptr<BusyMap> map_;
  std::string id_;
};

// The managed state of evaluation runs.
struct State {
  std::shared_ptr<BusyMap> busy = std::make_shared<BusyMap>();
};

struct EvalRequest {
  std::string model;
  types::Harness harness = types::Harness::Vessric;
  std::optional<std::string> suite_path;
  std::optional<std::vector<std::string>> task_ids;
  std::string label;
};

struct Plan {
  std::string suite;
  std::uint32_t suite_version = 0;
  std::vector<Task> tasks;
  std::string model;
  std::string label;
  types::Harness harness = types::Harness::Vessric;
};

// Checks the request in order; the plan or the one sentence.
std::expected<Plan, std::string> plan(const EvalRequest& request);

// The whole run: records, saves after every change, sends "begin",
// "task_start", "task_done" and "finished". Blocks its task.
void run_eval(Plan plan, std::string run_id, std::filesystem::path workspaces, Hooks hooks,
              Timing timing, std::function<void(const types::Json&)> send, state::StopFlag stop,
              Slot slot);

} // namespace evals::runner

namespace types {
template <> std::expected<evals::runner::EvalRequest, std::string> read(const Json& value);
} // namespace types
