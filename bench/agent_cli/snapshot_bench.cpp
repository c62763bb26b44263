// The working-tree snapshot of an external Read only run in a repository of
// 20,000 tracked files with 2,000 modified and 5,000 untracked, beside git's
// own `status --porcelain -z -uall` on the same tree in the same run.
#include <limits>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent/cli/git.h"
#include "proc/child.h"
#include "support/bench_scale.h"
#include "support/git_bench_repo.h"

namespace {

const int kFiles = bench::scaled(20'000);
const int kModified = bench::scaled(2'000);
const int kUntracked = bench::scaled(5'000);

bench::Repo& repo() {
  static bench::Repo* r = [] {
    auto* made = new bench::Repo(kFiles);
    for (int i = 0; i < kModified; ++i)
      bench::write_text(made->repo / bench::bench_file(i), "modified\n");
    for (int i = 0; i < kUntracked; ++i)
      bench::write_text(made->repo / fmt::format("d{}/new{}.txt", i % 100, i), "new\n");
    return made;
  }();
  return *r;
}

void BM_git_snapshot(benchmark::State& state) {
  const auto root = repo().repo;
  std::size_t entries = 0;
  for (auto _ : state) {
    auto snapshot = agent::cli::git_snapshot(root);
    if (!snapshot) std::abort();
    entries = snapshot->size();
    benchmark::DoNotOptimize(entries);
  }
  state.counters["entries"] = static_cast<double>(entries);
}

void git_status(const std::filesystem::path& root) {
  auto child =
      proc::Child::spawn({.program = "git",
                          .args = {"-C", root.string(), "status", "--porcelain", "-z", "-uall"},
                          .max_output = std::numeric_limits<std::size_t>::max()});
  if (!child) std::abort();
  auto exit = child->wait_for(std::chrono::seconds(60));
  if (!exit || !*exit || !(*exit)->success()) std::abort();
  auto [out, err] = child->collect(std::chrono::seconds(10));
  benchmark::DoNotOptimize(out.bytes.size());
}

void BM_git_status_alone(benchmark::State& state) {
  const auto root = repo().repo;
  for (auto _ : state)
    git_status(root);
}

// Both in turn in every iteration, so that a change of the machine's load
// touches both sides of the ratio alike.
void BM_snapshot_over_git(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto root = repo().repo;
  Clock::duration git{}, ours{};
  for (auto _ : state) {
    auto start = Clock::now();
    git_status(root);
    git += Clock::now() - start;
    start = Clock::now();
    auto snapshot = agent::cli::git_snapshot(root);
    if (!snapshot) std::abort();
    ours += Clock::now() - start;
  }
  state.counters["ratio"] =
      std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(git).count();
}

BENCHMARK(BM_git_snapshot)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_git_status_alone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_snapshot_over_git)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
