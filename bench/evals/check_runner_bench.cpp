// A check through `run_check` beside the same bubblewrap command started by a
// plain loop: the runner's own cost on top of the sandbox, its mean and p99,
// and how memory behaves while a check prints up to the output cap.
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

void bwrap_alone(benchmark::State& state, const char* command) {
  const auto args = evals::sandbox::argv(folder(), evals::sandbox::temp_dirs(), "-c", command);
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto child = proc::Child::spawn(
        {.program = args.front(), .args = {args.begin() + 1, args.end()}, .dir = folder()});
    if (!child) {
      state.SkipWithError(child.error().message.c_str());
      break;
    }
    auto done = child->wait_for(std::chrono::seconds(30));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!done || !*done || !(*done)->success()) state.SkipWithError("the check failed");
  }
  report(state, ms);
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
BENCHMARK(output_cap)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
