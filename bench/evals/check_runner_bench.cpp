// A check through `run_check` beside the same bubblewrap command started by a
// plain loop: the runner's own cost on top of the sandbox, its mean and p99,
// 200 of each in one run with their totals and ratio (also for trial checks
// through `corvanthis-ipc --stdin`), and how memory behaves while a check
// prints up to the output cap.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "evals/check.h"
#include "evals/sandbox.h"
#include "proc/child.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path& folder() {
  static const bench::TempFolder dir("corvanthis-check-bench");
  return dir.path;
}

void report(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["mean_ms"] = std::accumulate(ms.begin(), ms.end(), 0.0) / ms.size();
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void check_runner(benchmark::State& state, const char* command) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto outcome = evals::run_check(folder(), command, std::chrono::seconds(30));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!outcome.passed) state.SkipWithError(outcome.output.c_str());
  }
  report(state, ms);
}

// One start of the sandbox's own argument list (flags, filter, reporter),
// its descriptors included, waited for; false when it did not run or did
// not pass.
bool spawn_bwrap(const char* command, std::string& error) {
  evals::sandbox::StatusPipe status;
  if (!status.ok()) {
    error = status.error();
    return false;
  }
  const auto temp = evals::sandbox::private_temp(folder());
  const auto args = evals::sandbox::argv(folder(), {}, "-c", command,
                                         {.private_temp = temp->path(),
                                          .status_fd = status.write_fd(),
                                          .json_status_fd = status.json_fd(),
                                          .seccomp_fd = status.filter_fd()});
  auto child = proc::Child::spawn({.program = args.front(),
                                   .args = {args.begin() + 1, args.end()},
                                   .dir = folder(),
                                   .keep_fds = status.child_fds()});
  status.close_write();
  if (!child) {
    error = child.error().message;
    return false;
  }
  auto done = child->wait_for(std::chrono::seconds(30));
  if (!done || !*done || !(*done)->success()) {
    error = "the check failed";
    return false;
  }
  return true;
}

void bwrap_alone(benchmark::State& state, const char* command) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::string error;
    const bool ran = spawn_bwrap(command, error);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!ran) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  report(state, ms);
}

// `count` runs of `measured` beside as many of `peer`, in alternating blocks
// of 25 so that the machine's load falls on both alike; each returns an
// error, empty when it passed.
void alternating(benchmark::State& state, const std::function<std::string()>& measured,
                 const std::function<std::string()>& peer) {
  const int count = std::getenv("CORVANTHIS_BENCH_SMOKE") ? 2 : 200;
  const int block = std::min(count, 25);
  for (auto _ : state) {
    Clock::duration totals[2]{};
    const std::function<std::string()>* sides[2] = {&measured, &peer};
    for (int done = 0; done < count; done += block)
      for (int side = 0; side < 2; ++side)
        for (int i = 0; i < block; ++i) {
          const auto start = Clock::now();
          const std::string error = (*sides[side])();
          totals[side] += Clock::now() - start;
          if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return;
          }
        }
    const double measured_s = std::chrono::duration<double>(totals[0]).count();
    const double peer_s = std::chrono::duration<double>(totals[1]).count();
    state.counters["measured_s"] = measured_s;
    state.counters["bwrap_s"] = peer_s;
    state.counters["ratio"] = measured_s / peer_s;
  }
}

std::string bwrap_true() {
  std::string error;
  return spawn_bwrap("true", error) ? std::string() : error;
}

// 200 checks of `true` through the runner beside 200 starts of the same list.
void runner_beside_bwrap(benchmark::State& state) {
  alternating(
      state,
      [] {
        const auto outcome = evals::run_check(folder(), "true", std::chrono::seconds(30));
        return outcome.passed ? std::string() : outcome.output;
      },
      bwrap_true);
}

// One `corvanthis-ipc --stdin` on a fresh data folder, answering one line at
// a time.
class Ipc {
public:
  Ipc() {
    auto child = proc::Child::spawn(
        {.program = CORVANTHIS_IPC,
         .args = {"--data-dir", (home_.path / "data").string(), "--stdin"},
         .env = {{"HOME", home_.path.string()}, {"XDG_DATA_HOME", (home_.path / "xdg").string()}},
         .streaming = true});
    if (!child) {
      error_ = child.error().message;
      return;
    }
    child_.emplace(std::move(*child));
    input_ = child_->take_input();
    output_.emplace(child_->take_output());
  }
  ~Ipc() { input_.close(); }
  const std::string& error() const { return error_; }
  // The answer line of one call; an error when there was none.
  std::string call(const std::string& line) {
    if (!error_.empty()) return error_;
    const std::string k = std::to_string(++line_);
    if (input_.write_all(line + "\n", std::chrono::seconds(30)).status != proc::Input::Written::Ok)
      return "corvanthis-ipc took no input";
    while (auto next = output_->next()) {
      if (next->starts_with("ANSWER " + k + " ")) return next->substr(8 + k.size());
      if (next->starts_with("ERROR " + k + " ")) return "corvanthis-ipc: " + *next;
    }
    return "corvanthis-ipc ended";
  }

private:
  bench::TempFolder home_{"corvanthis-check-bench-ipc"};
  std::optional<proc::Child> child_;
  proc::Input input_;
  std::optional<proc::LineReader> output_;
  std::string error_;
  int line_ = 0;
};

// 200 trial checks of a task draft through `corvanthis-ipc --stdin`, one
// after another, beside 200 starts of the same list.
void trial_checks_beside_bwrap(benchmark::State& state) {
  Ipc ipc;
  const std::string call =
      R"(eval_task_test_check {"draft":{"id":"t","title":"t","objective":"o","check":"true",)"
      R"("files":{"a.txt":"a"}}})";
  // The program's start-up is not a check's cost.
  if (const std::string first = ipc.call(call); !first.starts_with(R"({"passed":true)")) {
    state.SkipWithError(first.c_str());
    return;
  }
  alternating(
      state,
      [&] {
        const std::string answer = ipc.call(call);
        return answer.starts_with(R"({"passed":true)") ? std::string() : answer;
      },
      bwrap_true);
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

void output_cap(benchmark::State& state) {
  for (auto _ : state) {
    const long before = rss_kib();
    auto outcome = evals::run_check(folder(), "yes", std::chrono::seconds(60));
    state.counters["rss_growth_kib"] = static_cast<double>(rss_kib() - before);
    benchmark::DoNotOptimize(outcome);
  }
}

const int kChecks = std::getenv("CORVANTHIS_BENCH_SMOKE") ? 1 : 500;

BENCHMARK_CAPTURE(check_runner, true_, "true")->Iterations(kChecks)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bwrap_alone, true_, "true")->Iterations(kChecks)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(check_runner, python, "python3 -c pass")
    ->Iterations(kChecks)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bwrap_alone, python, "python3 -c pass")
    ->Iterations(kChecks)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(runner_beside_bwrap)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(trial_checks_beside_bwrap)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(output_cap)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
