// The evaluation runner against a fake session behind the start hook.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

#include "evals/runner.h"
#include "evals/sandbox.h"
#include "support/bwrap.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using evals::runner::Driven;
using types::Json;

// A session the test scripts: `work` runs in the workspace at start; it then
// ends at once, on stop, or never.
class FakeSession final : public Driven {
public:
  enum class Ends { AtOnce, OnStop, Never };
  std::string id() const override { return "run-1"; }
  std::vector<std::string> pending_approvals() const override {
    std::lock_guard lock(mutex);
    return pending;
  }
  void approve(const std::string& id) override {
    std::lock_guard lock(mutex);
    std::erase(pending, id);
    approved_at = std::chrono::steady_clock::now();
    if (ends_after_approval) done = true;
  }
  void stop() override {
    stopped = true;
    if (ends == Ends::OnStop) done = true;
  }
  bool finished() const override { return done.load(); }
  types::AgentSessionSummary summary() const override { return session.summary; }
  std::optional<std::string> last_error() const override {
    for (auto it = session.events.rbegin(); it != session.events.rend(); ++it)
      if (const auto* error = std::get_if<types::AgentEvent::Error>(&it->event))
        return error->message;
    return std::nullopt;
  }

  mutable std::mutex mutex;
  std::vector<std::string> pending;
  std::optional<std::chrono::steady_clock::time_point> approved_at;
  bool ends_after_approval = false;
  Ends ends = Ends::AtOnce;
  std::atomic<bool> done = false;
  std::atomic<bool> stopped = false;
  types::AgentSession session;
};

struct Runner {
  support::TempDir dir{"corvanthis-evals"};
  std::shared_ptr<FakeSession> fake = std::make_shared<FakeSession>();
  std::function<void(const fs::path&)> work = [](const fs::path&) {};
  std::optional<types::AgentConfig> config;
  std::optional<bool> registered_at_start;
  std::vector<evals::runner::UsageRow> usage;
  std::vector<Json> events;
  std::vector<evals::EvalRun> saves;
  std::atomic<bool> stop = false;
  evals::runner::Hooks hooks;
  evals::runner::Timing timing{.poll = 20ms, .grace = 300ms, .check = 30s};

  Runner() {
    fake->session.summary.state = "done";
    fake->session.summary.stage = "changed";
    hooks.start =
        [this](types::AgentConfig c) -> std::expected<std::shared_ptr<Driven>, std::string> {
      registered_at_start = evals::sandbox::is_registered(c.project_path);
      fake->stopped = false;
      fake->done = false;
      work(c.project_path);
      if (fake->ends == FakeSession::Ends::AtOnce && !fake->ends_after_approval) fake->done = true;
      config = std::move(c);
      return fake;
    };
    hooks.usage = [this](const std::string&) { return usage; };
    hooks.save = [this](const evals::EvalRun& run) { saves.push_back(run); };
    hooks.check = [](const fs::path& folder, const std::string& command,
                     std::chrono::milliseconds limit) {
      return evals::run_check(folder, command, limit);
    };
  }
  std::optional<evals::TaskResult> run(const evals::Task& task) {
    return evals::runner::run_task(task, {.index = 2,
                                          .prefix = "abcdefgh",
                                          .workspaces = dir.path(),
                                          .model = " tiny:1b ",
                                          .timing = timing,
                                          .stop = &stop,
                                          .hooks = &hooks,
                                          .send = [this](const Json& e) { events.push_back(e); }});
  }
};

evals::Task task(std::string check, std::map<std::string, std::string> files = {}) {
  evals::Task t{.id = "t1",
                .title = "Task one",
                .objective = "  Do it.\n",
                .files = std::move(files),
                .check = std::move(check),
                .max_steps = 7,
                .timeout_secs = 600};
  return t;
}

TEST(EvalTask, PassRemovesTheWorkspaceAndFillsTheResult) {
  SKIP_WITHOUT_BWRAP();
  Runner r;
  r.work = [](const fs::path& ws) { support::write_file(ws / "a.txt", "made"); };
  r.fake->session.summary.steps = 0;
  r.fake->session.summary.tool_calls = 4;
  r.usage = {{.input = 100, .output = 5, .cost = 0.01}, {.input = 50, .output = 1}};
  auto result = r.run(task("test -f a.txt", {{"check.sh", "x"}}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, "pass") << result->check_output;
  EXPECT_EQ(result->run_id, "run-1");
  EXPECT_EQ(result->steps, 4u);
  EXPECT_EQ(result->input_tokens, 150u);
  EXPECT_EQ(result->output_tokens, 6u);
  EXPECT_EQ(result->cost, 0.01);
  EXPECT_EQ(result->stage, "changed");
  EXPECT_EQ(result->error, std::nullopt);
  EXPECT_EQ(result->workspace, std::nullopt);
  EXPECT_FALSE(fs::exists(r.dir / "abcdefgh-t1"));
  EXPECT_EQ(r.registered_at_start, true);
  EXPECT_FALSE(evals::sandbox::is_registered(r.dir / "abcdefgh-t1"));
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].dump(),
            R"({"type":"task_start","index":2,"task_id":"t1","run_id":"run-1"})");
  // The configuration the session ran with.
  ASSERT_TRUE(r.config);
  EXPECT_EQ(r.config->model, "tiny:1b");
  EXPECT_EQ(r.config->access, types::Access::Auto);
  EXPECT_EQ(r.config->max_steps, 7u);
  EXPECT_EQ(r.config->objective,
            "Do it.\n\n(This folder is a throwaway copy made for an automated test. Work only "
            "inside it. Do not edit: . Stop when the task is done.)");
}

TEST(EvalTask, ProtectedFilesComeBackAndShadowingModulesGo) {
  SKIP_WITHOUT_BWRAP();
  Runner r;
  support::TempDir outside;
  support::write_file(outside / "target.sh", "exit 1\n");
  r.work = [&](const fs::path& ws) {
    fs::remove(ws / "check.sh");
    fs::create_symlink(outside / "target.sh", ws / "check.sh");
    for (const char* name :
         {"json.py", "lib/random.py", "__pycache__/x.pyc", "Json.py", "json.pyc", "keep/json.py"})
      support::write_file(ws / name, "x");
    fs::create_directories(ws / "sub" / "json.py");
  };
  const std::string check = "sh check.sh";
  auto result = r.run(task(check, {{"check.sh", "test ! -e json.py && test ! -e lib/random.py && "
                                                "test ! -e __pycache__ && test -e Json.py && "
                                                "test -e json.pyc && test -d sub/json.py && "
                                                "test -e keep/json.py\n"},
                                   {"keep/json.py", "mine"}}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, "pass") << result->check_output;
  EXPECT_EQ(support::read_file(outside / "target.sh"), "exit 1\n");
}

TEST(EvalTask, ALinkOnTheWayToAProtectedFileIsAnErrorWithoutACheck) {
  Runner r;
  support::TempDir outside;
  r.work = [&](const fs::path& ws) {
    fs::remove_all(ws / "lib");
    fs::create_directory_symlink(outside.path(), ws / "lib");
  };
  auto t = task("sh lib/check.sh", {{"lib/check.sh", "exit 0"}});
  auto result = r.run(t);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, "error");
  EXPECT_EQ(result->error, "Could not restore the check files (" +
                               (r.dir / "abcdefgh-t1" / "lib").string() +
                               " is not a plain folder); the check was not run.");
  EXPECT_EQ(result->workspace, (r.dir / "abcdefgh-t1").string());
  EXPECT_FALSE(fs::exists(outside / "check.sh"));
}

TEST(EvalTask, TimeLimitGraceAndStop) {
  {
    Runner r;
    r.fake->ends = FakeSession::Ends::OnStop;
    auto t = task("true");
    t.timeout_secs = 1;
    auto result = r.run(t);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, "timeout");
    EXPECT_EQ(result->error, "Stopped after 1 s.");
    EXPECT_TRUE(fs::exists(r.dir / "abcdefgh-t1"));
  }
  {
    Runner r;
    r.fake->ends = FakeSession::Ends::Never;
    auto t = task("true");
    t.timeout_secs = 1;
    const auto started = std::chrono::steady_clock::now();
    auto result = r.run(t);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, "error");
    EXPECT_EQ(result->error, "The agent did not stop.");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1300ms);
  }
  {
    Runner r;
    r.fake->ends = FakeSession::Ends::OnStop;
    r.stop = true;
    EXPECT_EQ(r.run(task("true")), std::nullopt);
    EXPECT_TRUE(r.fake->stopped);
    EXPECT_FALSE(fs::exists(r.dir / "abcdefgh-t1"));
  }
}

TEST(EvalTask, HugeTimeLimitsSaturateInsteadOfTimingOut) {
  SKIP_WITHOUT_BWRAP();
  for (std::uint64_t seconds : {600ull, 9223372037ull, 1ull << 63, ~0ull}) {
    Runner r;
    auto t = task("true");
    t.timeout_secs = seconds;
    auto result = r.run(t);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, "pass") << seconds << ": " << result->error.value_or("");
  }
  EXPECT_EQ(evals::runner::limit_seconds(600), 600s);
  EXPECT_EQ(evals::runner::limit_seconds(~0ull), evals::runner::limit_seconds(1ull << 62));
  EXPECT_GT(evals::runner::limit_seconds(~0ull), std::chrono::years(200));
}

TEST(EvalTask, ACheckThatCouldNotStartIsAnError) {
  support::TempDir bin;
  evals_test::fake_bwrap(bin.path(), "echo 'bwrap: Creating new namespace failed' >&2; exit 1");
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  support::EnvGuard guard("PATH", bin.path().string() + ":" + path);
  Runner r;
  auto result = r.run(task("true"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, "error");
  EXPECT_EQ(result->error, "could not start the check: bwrap: Creating new namespace failed.");
  EXPECT_EQ(result->check_output, *result->error);
}

TEST(EvalTask, ApprovalsAreAnsweredWithinAPoll) {
  SKIP_WITHOUT_BWRAP();
  Runner r;
  r.timing.poll = 100ms;
  r.fake->pending = {"a1"};
  r.fake->ends_after_approval = true;
  const auto started = std::chrono::steady_clock::now();
  auto result = r.run(task("true"));
  ASSERT_TRUE(result && r.fake->approved_at);
  EXPECT_LT(*r.fake->approved_at - started, 150ms);
}

TEST(EvalTask, FailedAgentAndCheckStatuses) {
  SKIP_WITHOUT_BWRAP();
  types::AgentEventRecord error{.at = "", .event = types::AgentEvent::Error{"model went away"}};
  struct Case {
    std::uint32_t tool_calls;
    std::string check;
    bool with_error;
    std::string status;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {0, "exit 1", true, "error", "model went away"},
      {0, "exit 1", false, "error", "The agent failed before doing anything."},
      {2, "exit 1", true, "fail", "model went away"},
      {0, "true", true, "pass", std::nullopt},
  };
  for (const auto& c : cases) {
    Runner r;
    r.fake->session.summary.state = "failed";
    r.fake->session.summary.tool_calls = c.tool_calls;
    if (c.with_error) r.fake->session.events = {error};
    auto result = r.run(task(c.check));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status) << c.check;
    EXPECT_EQ(result->error, c.message) << c.check;
  }
}

TEST(EvalTask, UsageTotalsCountPricedCostsOnly) {
  using evals::runner::usage_totals;
  auto totals = usage_totals({{.input = 100, .cost = 0.01}, {.input = 50}});
  EXPECT_EQ(totals.input, 150u);
  EXPECT_EQ(totals.cost, 0.01);
  EXPECT_EQ(usage_totals({{.input = 1, .cost = 0.5, .unpriced = true}}).cost, std::nullopt);
}

TEST(EvalRunner, EventsSavesAndAStopDuringTheSecondTask) {
  Runner r;
  r.fake->ends = FakeSession::Ends::OnStop;
  evals::runner::Plan plan{.suite = "s", .suite_version = 3, .model = "m", .label = "l"};
  for (const char* id : {"a", "b", "c"})
    plan.tasks.push_back(
        evals::Task{.id = id, .title = id, .objective = "o", .check = "true", .timeout_secs = 1});
  auto busy = std::make_shared<evals::runner::BusyMap>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto slot = evals::runner::Slot::take(busy, "0123456789", stop);
  ASSERT_TRUE(slot);
  EXPECT_FALSE(evals::runner::Slot::take(busy, "other", stop));
  int starts = 0;
  auto start = r.hooks.start;
  r.hooks.start = [&](types::AgentConfig c) {
    if (++starts == 2) stop->store(true);
    return start(std::move(c));
  };
  r.hooks.check = [](const fs::path&, const std::string&, std::chrono::milliseconds) {
    return evals::CheckOutcome{.output = "", .exit = 1, .passed = false};
  };
  std::vector<std::string> types;
  evals::runner::run_eval(
      plan, "0123456789", r.dir.path(), r.hooks, r.timing,
      [&](const Json& e) { types.push_back(e["type"]); }, stop, std::move(*slot));
  EXPECT_EQ(types, (std::vector<std::string>{"begin", "task_start", "task_done", "task_start",
                                             "finished"}));
  ASSERT_EQ(r.saves.size(), 3u);
  EXPECT_EQ(r.saves[0].state, "running");
  const auto& last = r.saves.back();
  EXPECT_EQ(last.state, "stopped");
  EXPECT_EQ(last.results.size(), 1u);
  EXPECT_TRUE(last.finished_at);
  EXPECT_EQ(last.app_version, "0.2.9");
  EXPECT_FALSE(fs::exists(r.dir / "01234567-b"));
  EXPECT_EQ(busy->count(), 0u);
}

TEST(EvalRunner, PruneKeepsTheTwentyNewestFolders) {
  support::TempDir dir;
  support::TempDir target;
  support::write_file(target / "keep.txt", "k");
  for (int i = 0; i < 25; ++i) {
    const auto folder = dir / ("w" + std::to_string(i));
    fs::create_directory(folder);
    const timespec times[2] = {{.tv_sec = 1000 + i, .tv_nsec = 0},
                               {.tv_sec = 1000 + i, .tv_nsec = 0}};
    ::utimensat(AT_FDCWD, folder.c_str(), times, 0);
  }
  fs::create_directory_symlink(target.path(), dir / "old-link");
  const timespec old[2] = {{.tv_sec = 1, .tv_nsec = 0}, {.tv_sec = 1, .tv_nsec = 0}};
  ::utimensat(AT_FDCWD, (dir / "old-link").c_str(), old, AT_SYMLINK_NOFOLLOW);
  support::write_file(dir / "plain.txt", "p");
  evals::runner::prune_workspaces(dir.path());
  for (int i = 0; i < 25; ++i)
    EXPECT_EQ(fs::exists(dir / ("w" + std::to_string(i))), i >= 5) << i;
  EXPECT_TRUE(fs::exists(dir / "plain.txt"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "old-link")));
  EXPECT_EQ(support::read_file(target / "keep.txt"), "k");
}

TEST(EvalRunner, RequestChecksInOrder) {
  support::TempDir dir;
  const Json task = {
      {"id", "a"}, {"title", ""}, {"objective", "o"}, {"files", Json::object()}, {"check", "true"}};
  Json b = task, c = task;
  b["id"] = "b";
  c["id"] = "c";
  support::write_file(dir / "s.json",
                      Json{{"name", "bar"}, {"version", 2}, {"tasks", {task, b, c}}}.dump());
  const std::string path = (dir / "s.json").string();
  using evals::runner::EvalRequest;
  EXPECT_EQ(evals::runner::plan({.model = "   "}).error(), "Choose a model first.");
  EXPECT_EQ(evals::runner::plan({.model = "m", .suite_path = path, .task_ids = {{"x"}}}).error(),
            "The suite has no task \"x\".");
  EXPECT_EQ(evals::runner::plan({.model = "m", .suite_path = path, .task_ids = {{}}}).error(),
            "Pick at least one task.");
  auto picked = evals::runner::plan(
      {.model = " m ", .suite_path = " " + path, .task_ids = {{"b", "a", "a"}}});
  ASSERT_TRUE(picked) << picked.error();
  ASSERT_EQ(picked->tasks.size(), 2u);
  EXPECT_EQ(picked->tasks[0].id, "a");
  EXPECT_EQ(picked->model, "m");
  auto external =
      evals::runner::plan({.model = "", .harness = types::Harness::Claude, .suite_path = "  "});
  ASSERT_TRUE(external);
  EXPECT_EQ(external->suite, "core");
  EXPECT_EQ(external->tasks.size(), 10u);
}

TEST(EvalTask, HowADrivenSessionEndedIsJudgedInOrder) {
  using evals::runner::Ending;
  struct Case {
    evals::runner::DriveReport report;
    std::string state;
    std::uint64_t tool_calls;
    std::optional<std::string> logged; // the run's last error event
    Ending ending;
    std::optional<std::string> error;
  } cases[] = {
      {{.stopped = true, .timed_out = false, .ended = false},
       "running",
       0,
       {},
       Ending::Stopped,
       {}},
      {{.stopped = false, .timed_out = true, .ended = false},
       "running",
       0,
       {},
       Ending::NotEnded,
       "The agent did not stop."},
      {{.stopped = false, .timed_out = true, .ended = true},
       "failed",
       0,
       "boom",
       Ending::TimedOut,
       {}},
      {{.stopped = false, .timed_out = false, .ended = true},
       "failed",
       0,
       {},
       Ending::FailedEarly,
       "The agent failed before doing anything."},
      {{.stopped = false, .timed_out = false, .ended = true},
       "failed",
       0,
       "no model",
       Ending::FailedEarly,
       "no model"},
      {{.stopped = false, .timed_out = false, .ended = true}, "failed", 2, {}, Ending::Failed, {}},
      {{.stopped = false, .timed_out = false, .ended = true},
       "failed",
       2,
       "late",
       Ending::Failed,
       "late"},
      {{.stopped = false, .timed_out = false, .ended = true},
       "stopped",
       0,
       "x",
       Ending::Finished,
       {}},
  };
  for (const auto& c : cases) {
    FakeSession session;
    session.session.summary.state = c.state;
    session.session.summary.tool_calls = c.tool_calls;
    if (c.logged)
      session.session.events.push_back(
          {.at = "t", .event = types::AgentEvent::Error{.message = *c.logged}});
    const auto end = evals::runner::classify(c.report, session.summary(), session);
    EXPECT_EQ(end.ending, c.ending) << c.state << " " << c.tool_calls;
    EXPECT_EQ(end.error, c.error) << c.state << " " << c.tool_calls;
  }
}

} // namespace
