// The evaluation runner's own work per task (workspace, registration, the
// clean-up walk and the check phase around a check that answers at once),
// the save of a large run record beside a plain upsert of the same text, and
// the comparison of two large runs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>

#include "evals/compare.h"
#include "evals/ensure.h"
#include "evals/run.h"
#include "evals/runner.h"
#include "store/sqlite.h"
#include "types/json.h"

namespace {

namespace fs = std::filesystem;

// A session that is over from the start: finished() is true on the first call, and there are no
// approvals to answer and no error, so a task driven through it has no agent work to wait for. It
// holds no state, which lets one object serve every iteration.
class Ended final : public evals::runner::Driven {
public:
  std::string id() const override { return "run"; }
  std::vector<std::string> pending_approvals() const override { return {}; }
  void approve(const std::string&) override {}
  void stop() override {}
  bool finished() const override { return true; }
  types::AgentSessionSummary summary() const override { return {}; }
  std::optional<std::string> last_error() const override { return std::nullopt; }
};

// Gives back an empty folder under the system's temporary path. Whatever an earlier use of the
// same name left there is deleted first, so a name must not be taken again while its folder is
// still in use.
fs::path scratch(const char* name) {
  auto path = fs::temp_directory_path() / name;
  fs::remove_all(path);
  fs::create_directories(path);
  return path;
}

void task_own_work(benchmark::State& state) {
  const auto suite = evals::core_suite();
  const auto workspaces = scratch("corvanthis-eval-run-bench");
  auto session = std::make_shared<Ended>();
  evals::runner::Hooks hooks;
  hooks.start = [&](types::AgentConfig)
      -> std::expected<std::shared_ptr<evals::runner::Driven>, std::string> { return session; };
  // No usage rows, so the task has no token records to add up.
  hooks.usage = [](const std::string&) { return std::vector<evals::runner::UsageRow>{}; };
  // Answers in-process with a pass, which keeps the cost of a sandbox and a child process out of
  // the measured time.
  hooks.check = [](const fs::path&, const std::string&, std::chrono::milliseconds) {
    return evals::CheckOutcome{.output = "OK", .exit = 0, .passed = true};
  };
  std::atomic<bool> stop = false;
  std::size_t index = 0;
  for (auto _ : state) {
    // Walks the suite in order and wraps round: with 3 tasks the picks are 0, 1, 2, 0. The suite
    // must not be empty, as the modulus would be zero.
    const auto& task = suite.tasks[index++ % suite.tasks.size()];
    auto result = evals::runner::run_task(task, {.prefix = "benchmar",
                                                 .workspaces = workspaces,
                                                 .model = "m",
                                                 .stop = &stop,
                                                 .hooks = &hooks});
    benchmark::DoNotOptimize(result);
  }
  fs::remove_all(workspaces);
}

// Every third task fails, and `shift` moves which ones: with 0 they are tasks 0, 3, 6, with 1 they
// are 2, 5, 8. Task ids depend on the index alone, so two runs of equal size hold the same tasks.
evals::EvalRun big_run(const std::string& id, int tasks, int shift) {
  evals::EvalRun run{.id = id,
                     .suite = "s",
                     .model = "m",
                     .app_version = "0.2.9",
                     .started_at = "2026-01-01T00:00:00.000Z",
                     .state = "done"};
  for (int i = 0; i < tasks; ++i)
    run.results.push_back({.task_id = "task-" + std::to_string(i),
                           .title = "A task of the benchmark",
                           .status = (i + shift) % 3 == 0 ? "fail" : "pass",
                           .duration_ms = static_cast<std::uint64_t>(1000 + i),
                           .input_tokens = 500,
                           .output_tokens = 100,
                           .cost = 0.001,
                           .stage = "tested",
                           .check_output = "OK"});
  // Totals are derived from the results, so this has to follow the loop that fills them.
  run.totals = evals::totals(run.results);
  return run;
}

// A database in its own scratch folder. `dir` is declared before `db` because members are
// initialised in that order and the file needs its folder.
struct Store {
  fs::path dir = scratch("corvanthis-eval-save-bench");
  store::sqlite::Connection db = *store::sqlite::Connection::open(dir / "db.sqlite");
  Store() {
    (void)evals::ensure(db);
    // Fills the table with 100 small runs before timing starts; their ids never equal "big", the
    // one the benchmarks write.
    for (int i = 0; i < 100; ++i)
      (void)evals::save_run(db, big_run("stored-" + std::to_string(i), 10, 0));
  }
  ~Store() { fs::remove_all(dir); }
};

void save_large_run(benchmark::State& state) {
  Store s;
  const auto run = big_run("big", 1000, 0);
  for (auto _ : state)
    if (!evals::save_run(s.db, run)) state.SkipWithError("save failed");
}

// One upsert of a ready record text, as the peer of a save.
void upsert(benchmark::State& state, Store& s, const std::string& text) {
  // The first call on a new store inserts the row; later ones meet the same id and replace only
  // `json`, leaving `created_at` alone. Preparing the statement is part of each timed call.
  auto statement = s.db.prepare("INSERT INTO eval_runs(id, json, created_at) VALUES (?1,?2,?3) "
                                "ON CONFLICT(id) DO UPDATE SET json = excluded.json");
  if (!statement ||
      !statement->bind_all(std::string("big"), text, std::string("2026-01-01T00:00:00.000Z")) ||
      !statement->run())
    state.SkipWithError("upsert failed");
}

void plain_upsert(benchmark::State& state) {
  Store s;
  // Written to text once, ahead of the loop, so the iterations time the database work alone.
  const std::string text = types::dump(evals::to_json(big_run("big", 1000, 0)));
  for (auto _ : state)
    upsert(state, s, text);
  state.counters["bytes"] = static_cast<double>(text.size());
}

// The same upsert with the record written to text by the JSON library in
// each iteration, as a save must.
void plain_upsert_writing_text(benchmark::State& state) {
  Store s;
  const auto run = big_run("big", 1000, 0);
  for (auto _ : state)
    upsert(state, s, types::dump(evals::to_json(run)));
}

void compare_large_runs(benchmark::State& state) {
  // Same 1000 task ids, different outcomes: task 0 goes from fail to pass, task 2 from pass to
  // fail, and task 1 passes in both. That makes 334, 333 and 333 tasks of each kind.
  const auto a = big_run("a", 1000, 0), b = big_run("b", 1000, 1);
  for (auto _ : state) {
    auto comparison = evals::compare(a, b);
    benchmark::DoNotOptimize(comparison);
  }
}

// With no fixed iteration count the library picks one and may call a function several times,
// repeating its set-up each time outside the timed loop.
BENCHMARK(task_own_work)->Unit(benchmark::kMillisecond);
BENCHMARK(save_large_run)->Unit(benchmark::kMillisecond);
BENCHMARK(plain_upsert)->Unit(benchmark::kMillisecond);
BENCHMARK(plain_upsert_writing_text)->Unit(benchmark::kMillisecond);
BENCHMARK(compare_large_runs)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
