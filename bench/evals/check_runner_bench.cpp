// A check through `run_check` beside the same bubblewrap command started by a
// plain loop: the runner's own cost on top of the sandbox, its mean and p99,
// 200 of each in one run with their totals and ratio, and how memory behaves
// while a check prints up to the output cap.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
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

// 200 checks of `true` through the runner and 200 starts of the same list,
// taken in turns so that the machine's load falls on both alike.
void runner_beside_bwrap(benchmark::State& state) {
  const int count = std::getenv("CORVANTHIS_BENCH_SMOKE") ? 2 : 200;
  for (auto _ : state) {
    Clock::duration runner{}, bwrap{};
    for (int i = 0; i < count; ++i) {
      auto start = Clock::now();
      const auto outcome = evals::run_check(folder(), "true", std::chrono::seconds(30));
      runner += Clock::now() - start;
      if (!outcome.passed) {
        state.SkipWithError(outcome.output.c_str());
        return;
      }
      start = Clock::now();
      std::string error;
      const bool ran = spawn_bwrap("true", error);
      bwrap += Clock::now() - start;
      if (!ran) {
        state.SkipWithError(error.c_str());
        return;
      }
    }
    const double runner_s = std::chrono::duration<double>(runner).count();
    const double bwrap_s = std::chrono::duration<double>(bwrap).count();
    state.counters["runner_s"] = runner_s;
    state.counters["bwrap_s"] = bwrap_s;
    state.counters["ratio"] = runner_s / bwrap_s;
  }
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
BENCHMARK(output_cap)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
