#include "evals/runner.h"

#include <algorithm>
#include <array>
#include <set>
#include <thread>

#include <sys/stat.h>

#include <fmt/format.h>

#include "evals/sandbox.h"
#include "evals/workspace.h"
#include "proc/temp.h"
#include "store/clock.h"
#include "text/text.h"
#include "types/record.h"

namespace evals::runner {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

namespace rec = types::record;

constexpr auto kRequestFields = std::tuple{
    rec::required("model", &EvalRequest::model),
    rec::with_default("harness", &EvalRequest::harness),
    rec::nullable("suite_path", &EvalRequest::suite_path),
    rec::nullable("task_ids", &EvalRequest::task_ids),
    rec::with_default("label", &EvalRequest::label),
};

constexpr std::size_t kKeptWorkspaces = 20;

// Files named like these modules would shadow them in a Python check.
constexpr std::array<std::string_view, 21> kShadowed = {
    "re",       "os",       "io",       "csv",       "sys",       "json",       "time",
    "math",     "shutil",   "string",   "random",    "typing",    "pathlib",    "tempfile",
    "unittest", "argparse", "builtins", "functools", "itertools", "subprocess", "collections"};

bool shadowing(const std::string& name) {
  if (!name.ends_with(".py")) return false;
  const std::string_view stem(name.data(), name.size() - 3);
  return std::find(kShadowed.begin(), kShadowed.end(), stem) != kShadowed.end();
}

// Read-only folders a check left inside go too; links are never followed.
void remove_tree(const fs::path& path) {
  proc::temp::remove_tree(path);
}

// __pycache__ folders and shadowing modules the task did not bring; links
// are never followed.
void clean_workspace(const fs::path& workspace, const Task& task) {
  std::vector<fs::path> doomed;
  std::error_code ec;
  fs::recursive_directory_iterator it(workspace, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    std::error_code type_ec;
    const bool folder = entry.symlink_status(type_ec).type() == fs::file_type::directory;
    if (type_ec) continue;
    const std::string name = entry.path().filename().string();
    if (folder) {
      if (name == "__pycache__") doomed.push_back(entry.path());
      continue;
    }
    if (!shadowing(name)) continue;
    std::string rel = entry.path().lexically_relative(workspace).generic_string();
    std::replace(rel.begin(), rel.end(), '\\', '/');
    if (!task.files.contains(rel)) doomed.push_back(entry.path());
  }
  for (const auto& path : doomed)
    remove_tree(path);
}

std::uint64_t elapsed_ms(Clock::time_point since) {
  const auto now = Clock::now();
  if (now < since) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

} // namespace

Timing& timing_for_tests() {
  static Timing timing;
  return timing;
}

UsageTotals usage_totals(const std::vector<UsageRow>& rows) {
  UsageTotals out;
  for (const auto& row : rows) {
    out.input += row.input;
    out.output += row.output;
    if (row.cost && !row.unpriced) out.cost = out.cost.value_or(0) + *row.cost;
  }
  return out;
}

std::chrono::milliseconds limit_seconds(std::uint64_t seconds) {
  // Kept below the clock's own range, so `now - started >= limit` compares
  // without overflow in the clock's unit.
  constexpr auto most =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max());
  constexpr auto most_seconds = static_cast<std::uint64_t>(most.count() / 1000);
  return seconds >= most_seconds ? most : std::chrono::milliseconds(seconds * 1000);
}

DriveReport drive_session(Driven& session, Clock::time_point started,
                          std::chrono::milliseconds limit, std::chrono::milliseconds grace,
                          const std::atomic<bool>& stop, const std::function<void()>& tick,
                          std::chrono::milliseconds poll) {
  DriveReport report;
  std::optional<Clock::time_point> asked;
  while (true) {
    for (const auto& id : session.pending_approvals())
      session.approve(id);
    if (session.finished()) {
      report.ended = true;
      return report;
    }
    if (!asked) {
      if (stop.load())
        report.stopped = true;
      else if (Clock::now() - started >= limit)
        report.timed_out = true;
      if (report.stopped || report.timed_out) {
        session.stop();
        asked = Clock::now();
      }
    } else if (Clock::now() - *asked > grace) {
      return report;
    }
    if (tick) tick();
    std::this_thread::sleep_for(poll);
  }
}

std::string prompt(const Task& task) {
  std::string paths;
  for (const auto& path : task.protected_paths())
    paths += (paths.empty() ? "" : ", ") + path;
  return fmt::format("{}\n\n(This folder is a throwaway copy made for an automated test. Work "
                     "only inside it. Do not edit: {}. Stop when the task is done.)",
                     text::trim(task.objective), paths);
}

types::AgentConfig task_config(const Task& task, const fs::path& workspace,
                               const std::string& model, types::Harness harness) {
  return types::AgentConfig{.project_path = text::valid_utf8(workspace.string()),
                            .model = std::string(text::trim(model)),
                            .objective = prompt(task),
                            .access = types::Access::Auto,
                            .think = false,
                            .max_steps = task.max_steps,
                            .image_model = std::nullopt,
                            .library = std::nullopt,
                            .harness = harness,
                            .skills = {},
                            .claude_setup = false,
                            .mcp = false,
                            .own_branch = false,
                            .access_before_switch = std::nullopt,
                            .auto_free = false,
                            .auto_mode = std::nullopt,
                            .web = false};
}

RunEnd classify(const DriveReport& report, const types::AgentSessionSummary& summary,
                const Driven& session) {
  if (report.stopped) return {.ending = Ending::Stopped, .error = std::nullopt};
  if (!report.ended) return {.ending = Ending::NotEnded, .error = "The agent did not stop."};
  if (report.timed_out) return {.ending = Ending::TimedOut, .error = std::nullopt};
  if (summary.state != "failed") return {.ending = Ending::Finished, .error = std::nullopt};
  if (summary.tool_calls == 0)
    return {.ending = Ending::FailedEarly,
            .error = session.last_error().value_or("The agent failed before doing anything.")};
  return {.ending = Ending::Failed, .error = session.last_error()};
}

namespace {

// The check phase of a session that ended in time: the check's own files
// back, shadowing modules out, then the check, judged with how the run ended.
void judge(const Task& task, const TaskContext& context, const fs::path& workspace,
           const RunEnd& end, TaskResult& result) {
  const auto protected_paths = task.protected_paths();
  for (const auto& [path, content] : task.files) {
    if (std::find(protected_paths.begin(), protected_paths.end(), path) == protected_paths.end())
      continue;
    if (auto written = safe_write(workspace, path, content); !written) {
      result.error = fmt::format("Could not restore the check files ({}); the check was not run.",
                                 written.error());
      return;
    }
  }
  clean_workspace(workspace, task);
  const CheckOutcome outcome = context.hooks->check(workspace, task.check, context.timing.check);
  result.check_output = outcome.output;
  if (outcome.start_error) {
    // The sandbox, not the agent: an error with the check's sentence.
    result.error = outcome.output;
  } else if (end.ending == Ending::FailedEarly && !outcome.passed) {
    result.error = end.error;
  } else {
    result.status = outcome.passed ? "pass" : "fail";
    if (!outcome.passed && end.ending == Ending::Failed) result.error = end.error;
  }
}

// The steps, stage and usage of the task's session.
void fill_from_session(const types::AgentSessionSummary& summary, std::vector<UsageRow> rows,
                       TaskResult& result) {
  result.steps = summary.steps != 0 ? summary.steps : summary.tool_calls;
  result.tool_calls = summary.tool_calls;
  result.stage = summary.stage;
  const auto usage = usage_totals(rows);
  result.input_tokens = usage.input;
  result.output_tokens = usage.output;
  result.cost = usage.cost;
}

} // namespace

std::optional<TaskResult> run_task(const Task& task, const TaskContext& context) {
  TaskResult result{.task_id = task.id, .title = task.title, .status = "error", .stage = "planned"};
  const fs::path workspace = context.workspaces / fmt::format("{}-{}", context.prefix, task.id);
  remove_tree(workspace);
  if (auto written = write_workspace(workspace, task); !written) {
    result.error = fmt::format("Could not set up the task folder: {}", written.error());
    return result;
  }
  std::optional<Registered> registered = sandbox::register_root(workspace);
  const auto started = Clock::now();
  auto session = context.hooks->start(task_config(task, workspace, context.model, context.harness));
  if (!session) {
    remove_tree(workspace);
    result.error = session.error();
    return result;
  }
  const auto& live = *session;
  result.run_id = live->id();
  if (context.send)
    context.send(types::Json{{"type", "task_start"},
                             {"index", context.index},
                             {"task_id", task.id},
                             {"run_id", live->id()}});
  const auto report = drive_session(*live, started, limit_seconds(task.timeout_secs),
                                    context.timing.grace, *context.stop, {}, context.timing.poll);
  const auto summary = live->summary();
  const RunEnd end = classify(report, summary, *live);
  if (end.ending == Ending::Stopped) {
    if (report.ended) remove_tree(workspace);
    return std::nullopt;
  }
  fill_from_session(summary, context.hooks->usage(live->id()), result);
  if (end.ending == Ending::NotEnded) {
    result.error = end.error;
  } else if (end.ending == Ending::TimedOut) {
    result.status = "timeout";
    result.error = fmt::format("Stopped after {} s.", task.timeout_secs);
  } else {
    judge(task, context, workspace, end, result);
  }
  result.duration_ms = elapsed_ms(started);
  if (result.status == "pass")
    remove_tree(workspace);
  else
    result.workspace = text::valid_utf8(workspace.string());
  return result;
}

void prune_workspaces(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<std::pair<long long, fs::path>> folders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (!fs::is_directory(it->path(), entry_ec) || entry_ec) continue;
    // The entry's own time: a link is judged by the link, not its target.
    struct ::stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    folders.emplace_back(st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec, it->path());
  }
  std::stable_sort(folders.begin(), folders.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = kKeptWorkspaces; i < folders.size(); ++i) {
    // A link is removed as a link, never followed into its target.
    remove_tree(folders[i].second);
  }
}

std::size_t BusyMap::count() {
  std::lock_guard lock(mutex);
  return entries.size();
}

void BusyMap::stop(const std::string& id) {
  std::lock_guard lock(mutex);
  if (auto it = entries.find(id); it != entries.end()) it->second->store(true);
}

std::optional<Slot> Slot::take(const std::shared_ptr<BusyMap>& map, std::string id,
                               state::StopFlag flag) {
  std::lock_guard lock(map->mutex);
  if (!map->entries.empty()) return std::nullopt;
  map->entries.emplace(id, std::move(flag));
  return Slot(map, std::move(id));
}

Slot::Slot(Slot&& other) noexcept : map_(std::move(other.map_)), id_(std::move(other.id_)) {}

Slot::~Slot() {
  if (!map_) return;
  std::lock_guard lock(map_->mutex);
  map_->entries.erase(id_);
}

std::expected<Plan, std::string> plan(const EvalRequest& request) {
  const std::string model(text::trim(request.model));
  if (request.harness == types::Harness::Vessric && model.empty())
    return std::unexpected(std::string("Choose a model first."));
  Suite suite;
  const std::string path = request.suite_path ? std::string(text::trim(*request.suite_path)) : "";
  if (!path.empty()) {
    auto loaded = load_suite_file(path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    suite = std::move(*loaded);
  } else {
    suite = core_suite();
  }
  std::vector<Task> tasks;
  if (!request.task_ids) {
    tasks = suite.tasks;
  } else {
    const std::set<std::string> wanted(request.task_ids->begin(), request.task_ids->end());
    for (const auto& id : *request.task_ids) {
      const bool known = std::any_of(suite.tasks.begin(), suite.tasks.end(),
                                     [&](const Task& t) { return t.id == id; });
      if (!known)
        return std::unexpected(fmt::format("The suite has no task {}.", debug_quoted(id)));
    }
    for (const auto& task : suite.tasks)
      if (wanted.contains(task.id)) tasks.push_back(task);
  }
  if (tasks.empty()) return std::unexpected(std::string("Pick at least one task."));
  return Plan{.suite = suite.name,
              .suite_version = suite.version,
              .tasks = std::move(tasks),
              .model = model,
              .label = std::string(text::trim(request.label)),
              .harness = request.harness};
}

void run_eval(Plan plan, std::string run_id, fs::path workspaces, Hooks hooks, Timing timing,
              std::function<void(const types::Json&)> send, state::StopFlag stop, Slot slot) {
  EvalRun run{.id = run_id,
              .suite = plan.suite,
              .suite_version = plan.suite_version,
              .model = plan.model,
              .harness = plan.harness,
              .label = plan.label,
              .app_version = "0.2.9",
              .started_at = store::now_rfc3339(),
              .finished_at = std::nullopt,
              .state = "running"};
  const auto emit = [&](const types::Json& event) {
    if (send) send(event);
  };
  prune_workspaces(workspaces);
  hooks.save(run);
  emit({{"type", "begin"}, {"run", to_json(run)}});
  const TaskContext base{.prefix = run_id.substr(0, 8),
                         .workspaces = workspaces,
                         .model = plan.model,
                         .harness = plan.harness,
                         .timing = timing,
                         .stop = stop.get(),
                         .hooks = &hooks,
                         .send = emit};
  for (std::size_t index = 0; index < plan.tasks.size(); ++index) {
    if (stop->load()) {
      run.state = "stopped";
      break;
    }
    TaskContext context = base;
    context.index = index;
    auto result = run_task(plan.tasks[index], context);
    if (!result) {
      run.state = "stopped";
      break;
    }
    run.results.push_back(*result);
    run.totals = totals(run.results);
    hooks.save(run);
    emit({{"type", "task_done"}, {"index", index}, {"result", to_json(*result)}});
  }
  if (run.state == "running") run.state = "done";
  run.finished_at = store::now_rfc3339();
  run.totals = totals(run.results);
  hooks.save(run);
  if (hooks.log)
    hooks.log(fmt::format("Eval {}: {}/{} passed", run.state, run.totals.passed, run.totals.total));
  // Free before "finished", so a start that follows that event is accepted.
  { Slot done = std::move(slot); }
  emit({{"type", "finished"}, {"run", to_json(run)}});
}

} // namespace evals::runner

namespace types {
template <> std::expected<evals::runner::EvalRequest, std::string> read(const Json& value) {
  return record::read<evals::runner::EvalRequest>(value, {.name = "EvalRequest"},
                                                  evals::runner::kRequestFields);
}
} // namespace types
