// Calls through the dispatcher: an inline command on the calling thread and a
// no-op task command on the runtime. Reports calls per second and the p50/p99
// latency from dispatch to answer.
#include "core/dispatcher.h"
#include "core/rt.h"
#include "shell/tables.h"
#include "store/db.h"
#include "store/register.h"
#include "support/bench_scale.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Measures the round trip of one call at a time through a shell::Dispatcher. Each benchmark hands
// run_calls a setup that registers commands and a prototype call; run_calls copies the prototype,
// attaches a callback, dispatches it and sleeps on a condition variable until the answer arrives.
// The samples end here, where they are sorted in place and read by index: 100,000 samples give p50
// at index 50,000 and p99 at index 99,000. With no samples no counters are set.
void report(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  if (micros.empty()) return;
  state.counters["calls_per_s"] =
      benchmark::Counter(double(micros.size()), benchmark::Counter::kIsRate);
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// Dispatches one call and waits for its answer.
template <class Setup> void run_calls(benchmark::State& state, Setup setup, shell::Call proto) {
  // The runtime and registry are declared before the dispatcher that uses them, so they are
  // destroyed after it.
  rt::Runtime runtime;
  state::StateRegistry registry;
  registry.manage(std::make_shared<state::AppState>());
  // The last argument runs the work it is handed at once, on whichever thread calls it.
  shell::Dispatcher dispatcher(registry, runtime, [](std::function<void()> work) { work(); });
  setup(dispatcher, registry);

  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::vector<double> micros;
  micros.reserve(state.max_iterations);
  for (auto _ : state) {
    // Dispatching moves the call away, so each round needs a fresh copy; the copy is made before
    // the clock starts.
    shell::Call call = proto;
    call.respond = [&](shell::Answer a) {
      benchmark::DoNotOptimize(a);
      // An inline command answers during dispatch, on this same thread. That works because the
      // mutex is not yet held there; the wait below then finds done already true and does not
      // sleep.
      std::lock_guard lock(mutex);
      done = true;
      cv.notify_one();
    };
    auto start = Clock::now();
    dispatcher.dispatch(std::move(call));
    {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return done; });
      // Cleared under the lock before the next dispatch; otherwise the next wait would return
      // before its answer came.
      done = false;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  // The callbacks refer to locals of this function, so outstanding work has to finish before they
  // go out of scope.
  dispatcher.wait_idle();
  report(state, micros);
}

void BM_InlineNoop(benchmark::State& state) {
  run_calls(
      state,
      [](shell::Dispatcher& d, state::StateRegistry&) {
        d.add({.name = "noop_inline",
               .params = {shell::state_param<state::AppState>(), {.key = "key"}},
               .body = [](shell::Context& c) -> shell::Result { return c.args.text("key"); }});
      },
      shell::Call{.name = "noop_inline", .args = {{"key", "theme"}}});
}
// The call rate divides by real time: 100,000 calls in half a second report 200,000 per second.
BENCHMARK(BM_InlineNoop)->Iterations(bench::scaled(100000))->UseRealTime();

// get_setting on a real database in a temporary folder.
void BM_InlineGetSetting(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "corvanthis-bench-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so the string must be writable and holds the
  // real path afterwards.
  if (!mkdtemp(dir.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  run_calls(
      state,
      [&](shell::Dispatcher& d, state::StateRegistry& registry) {
        // This is the state run_calls has already registered, so it gains its folder and database
        // before the store's commands are added.
        auto& app = *registry.try_get<state::AppState>();
        app.data_dir = dir;
        app.db = std::make_shared<store::Db>(store::open(dir, shell::table_setups()).value());
        store::register_commands(d);
        shell::Call set{.name = "set_setting", .args = {{"key", "theme"}, {"value", "dark"}}};
        d.dispatch(std::move(set));
      },
      shell::Call{.name = "get_setting", .args = {{"key", "theme"}}});
  // run_calls has returned by now, so its registry and dispatcher are gone before the database
  // folder is deleted.
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_InlineGetSetting)->Iterations(bench::scaled(100000))->UseRealTime();

void BM_TaskNoop(benchmark::State& state) {
  run_calls(
      state,
      [](shell::Dispatcher& d, state::StateRegistry&) {
        d.add({.name = "noop_task",
               .runs = shell::Runs::Task,
               .body = [](shell::Context&) -> shell::Result { return nullptr; }});
      },
      shell::Call{.name = "noop_task"});
}
BENCHMARK(BM_TaskNoop)->Iterations(bench::scaled(100000))->UseRealTime();

} // namespace

BENCHMARK_MAIN();
