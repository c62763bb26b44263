// A chain of 200 shell nodes running `true`, each approved the moment it
// asks, beside 200 `sh -c true` started one after another in a plain loop;
// one shell node printing 50 MB beside the same command piped to `wc -c`;
// and the time from a stop request to the end of a run whose shell node
// holds a child group.
#include "support/bench_scale.h"

#include <filesystem>
#include <future>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/state.h"
#include "flows/runner/decisions.h"
#include "flows/runner/run.h"
#include "proc/child.h"
#include "shell/tables.h"
#include "store/db.h"

namespace {

using flows::model::Flow;
using flows::model::NodeKind;
using flows::runner::RunEnv;

// Shared by the chain and the plain loop, so both start the same number of shells and their items
// per second compare directly.
const std::size_t kNodes = bench::scaled<std::size_t>(200);

// The application state a run needs, over a database in a temporary folder. The process id in the
// folder name keeps two bench processes apart; within one process each App reuses the same path,
// so two must not be alive at once.
struct App {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("corvanthis-flow-bench-{}", ::getpid());
  std::shared_ptr<state::AppState> app = std::make_shared<state::AppState>();
  state::StateRegistry registry;

  App() {
    // The folder must exist before the database is opened in it.
    std::filesystem::create_directories(dir);
    auto connection = store::open(dir, shell::table_setups());
    if (!connection) throw std::runtime_error(connection.error());
    app->data_dir = dir;
    app->db = std::make_shared<store::Db>(std::move(*connection));
    app->decisions = std::make_shared<flows::runner::Decisions>();
    registry.manage(app);
  }
  ~App() {
    app.reset();
    // A destructor must not throw, so removal errors go into ec and are dropped.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Answers every decision as it is asked; `on_event` sees the rest.
  RunEnv env(std::function<void(const flows::model::Json&)> on_event = {}) {
    auto decisions = app->decisions;
    // The sink holds shared pointers to the run id and the decisions, so it stays usable after
    // this function returns.
    auto run_id = std::make_shared<std::string>("bench-run");
    return RunEnv{.run_id = *run_id,
                  .host = nullptr,
                  .decisions = decisions,
                  .cancel = {},
                  .sink = std::make_shared<const flows::runner::EventSink>(
                      [decisions, run_id, on_event](const flows::model::Json& event) {
                        // The answer is given inside the sink call that reports the question, so
                        // no person and no second thread is needed to approve a node.
                        if (event["type"] == "decision")
                          (void)decisions->resolve(*run_id, event["node_id"].get<std::string>(),
                                                   true);
                        // The callback gets each event, decisions included, after any answer. The
                        // test is needed because calling an empty std::function throws.
                        if (on_event) on_event(event);
                      })};
  }
};

// With a count of 3 the wires are start to sh0, sh0 to sh1 and sh1 to sh2. Each shell node hangs
// on the one before it, which makes the run comparable to a loop that starts its commands in turn.
Flow shell_chain(std::size_t count, const std::string& command) {
  Flow flow{.name = "Shell chain"};
  flow.nodes.push_back({.id = "start", .kind = NodeKind::Start});
  for (std::size_t i = 0; i < count; ++i) {
    const std::string id = fmt::format("sh{}", i);
    flow.nodes.push_back(
        {.id = id, .kind = NodeKind::Shell, .config = {{"command", command}, {"cwd", "/"}}});
    flow.edges.push_back({.id = fmt::format("w{}", i),
                          .from = i == 0 ? std::string("start") : fmt::format("sh{}", i - 1),
                          .from_port = "out",
                          .to = id});
  }
  return flow;
}

void BM_ShellChainRun(benchmark::State& state) {
  App app;
  const Flow flow = shell_chain(kNodes, "true");
  for (auto _ : state) {
    RunEnv env = app.env();
    // Each iteration has its own RunEnv and cancel flag, so the active run is registered again
    // with that flag before run_flow starts.
    app.app->active_flow->run.emplace(env.run_id, env.cancel.flag());
    flows::runner::run_flow(app.registry, env, flow);
  }
  // Counts the shell nodes; the start node is left out.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kNodes));
}
BENCHMARK(BM_ShellChainRun)->Unit(benchmark::kMillisecond);

void BM_ShellPlainLoop(benchmark::State& state) {
  for (auto _ : state) {
    for (std::size_t i = 0; i < kNodes; ++i) {
      auto child = proc::Child::spawn({.program = "sh", .args = {"-c", "true"}, .dir = "/"});
      if (!child) state.SkipWithError(child.error().message.c_str());
      // Each wait lasts at most 50 ms and is repeated until an exit status is there. Testing child
      // first keeps a failed spawn from being dereferenced.
      while (child && !child->wait_for(std::chrono::milliseconds(50)).value_or(std::nullopt)) {
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kNodes));
}
BENCHMARK(BM_ShellPlainLoop)->Unit(benchmark::kMillisecond);

// A line of this text is 8 bytes in UTF-8: two for ü, three for €, one each for a, b and the line
// feed. The output thus mixes character widths, and head cuts it at an exact byte count.
const std::string kBigOutput =
    fmt::format("yes 'ü€ab' | head -c {}", bench::scaled<std::size_t>(50'000'000));

void BM_ShellBigOutput(benchmark::State& state) {
  App app;
  const Flow flow = shell_chain(1, kBigOutput);
  for (auto _ : state) {
    RunEnv env = app.env();
    app.app->active_flow->run.emplace(env.run_id, env.cancel.flag());
    flows::runner::run_flow(app.registry, env, flow);
  }
}
// The work is partly done by child processes, whose CPU time is not in this process's own, so wall
// time is reported.
BENCHMARK(BM_ShellBigOutput)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ShellBigOutputToWc(benchmark::State& state) {
  for (auto _ : state) {
    auto child =
        proc::Child::spawn({.program = "sh", .args = {"-c", kBigOutput + " | wc -c"}, .dir = "/"});
    if (!child) state.SkipWithError(child.error().message.c_str());
    while (child && !child->wait_for(std::chrono::milliseconds(50)).value_or(std::nullopt)) {
    }
  }
}
BENCHMARK(BM_ShellBigOutputToWc)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// From the stop request to `finished`, with `sleep 60 & sleep 60` running.
void BM_StopToFinished(benchmark::State& state) {
  App app;
  const Flow flow = shell_chain(1, "sleep 60 & sleep 60");
  for (auto _ : state) {
    // A promise can be fulfilled just once, so each iteration needs a new one.
    auto started = std::make_shared<std::promise<void>>();
    auto started_future = started->get_future();
    RunEnv env = app.env([started](const flows::model::Json& event) {
      if (event["type"] == "node_state" && event["node_id"] == "sh0" &&
          event["state"] == "running") {
        // A second "running" event would make set_value throw; catching it here keeps the
        // exception out of the runner's sink call.
        try {
          started->set_value();
        } catch (const std::future_error&) {
        }
      }
    });
    app.app->active_flow->run.emplace(env.run_id, env.cancel.flag());
    // run_flow blocks until the run ends, so it gets its own thread while this one sends the stop.
    // The thread borrows env and flow by reference and must be joined before the iteration ends.
    std::thread run([&] { flows::runner::run_flow(app.registry, env, flow); });
    started_future.wait();
    // The event may come before the shell has started its two sleeps; the pause gives it time to
    // do so.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto at = std::chrono::steady_clock::now();
    env.cancel.set();
    run.join();
    // Only the span from the stop request to the joined thread is reported; setup and the 20 ms
    // pause stay out of it. UseManualTime relies on this call in each iteration.
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - at).count());
  }
}
BENCHMARK(BM_StopToFinished)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
