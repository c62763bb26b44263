// The git runner beside git spawned and reaped directly: 1,000 calls of
// `rev-parse --verify HEAD` each (items_per_second is calls per second); then
// a work thread made in a repository of 20,000 files beside a plain
// `git worktree add` there (one of each per iteration).
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "proc/child.h"
#include "shell/tables.h"
#include "ship/core.h"
#include "store/db.h"
#include "support/bench_scale.h"
#include "support/git_bench_repo.h"
#include "threads/thread.h"

// Compares two git operations done through the program's own code with the same operations done by
// plain git. Each benchmark builds its Repo before the loop, so creating the files is not timed,
// and both sides of a pair use the same file count and the same number of calls. The direct side
// hands this environment to its children unchanged.
extern char** environ;

namespace {

namespace fs = std::filesystem;

const int kCalls = bench::scaled(1000);
const int kFiles = bench::scaled(20'000);

using bench::Repo;
using bench::sh;

void BM_runner_rev_parse(benchmark::State& state) {
  Repo r(1);
  for (auto _ : state)
    for (int i = 0; i < kCalls; ++i)
      benchmark::DoNotOptimize(ship::core::git("git", r.repo, {"rev-parse", "--verify", "HEAD"}));
  state.SetItemsProcessed(state.iterations() * kCalls);
}

void BM_direct_rev_parse(benchmark::State& state) {
  Repo r(1);
  // Looked up once, outside the timing; posix_spawn needs a path because it does not search PATH
  // itself.
  const auto git = proc::find_program("git");
  for (auto _ : state)
    for (int i = 0; i < kCalls; ++i) {
      int out[2];
      if (::pipe(out) != 0) std::abort();
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      // The child carries out these actions in the order they are added: standard output becomes
      // the pipe, the unused read end closes, then the folder changes.
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      posix_spawn_file_actions_addclose(&actions, out[0]);
      posix_spawn_file_actions_addchdir_np(&actions, r.repo.c_str());
      char* argv[] = {const_cast<char*>("git"), const_cast<char*>("rev-parse"),
                      const_cast<char*>("--verify"), const_cast<char*>("HEAD"), nullptr};
      pid_t pid;
      ::posix_spawn(&pid, git->c_str(), &actions, nullptr, argv, environ);
      posix_spawn_file_actions_destroy(&actions);
      ::close(out[1]);
      // Reads until end of file and discards the output. End of file comes only once all write
      // ends are closed, which is why the parent closes its own copy first.
      char buffer[256];
      while (::read(out[0], buffer, sizeof buffer) > 0) {
      }
      ::close(out[0]);
      // Waiting reaps the child, so finished processes do not pile up over the calls.
      int status;
      ::waitpid(pid, &status, 0);
    }
  state.SetItemsProcessed(state.iterations() * kCalls);
}

void BM_prepare_work_thread(benchmark::State& state) {
  Repo r(kFiles);
  const fs::path data = r.dir / "data";
  auto conn = store::open(data, shell::table_setups());
  if (!conn) std::abort();
  store::Db db(std::move(*conn));
  // Counts across iterations so each thread gets its own id: bench-000000-0000, then
  // bench-000001-0000.
  int n = 0;
  for (auto _ : state) {
    const std::string id = fmt::format("bench-{:06}-0000", n++);
    auto made = threads::prepare("git", db, data, id, r.repo.string(), "bench copy");
    if (!made) std::abort();
  }
}

void BM_plain_worktree_add(benchmark::State& state) {
  Repo r(kFiles);
  int n = 0;
  for (auto _ : state) {
    // One number names both the branch and the folder, plain-0 and then plain-1, since git refuses
    // to create a branch that already exists.
    const int i = n++;
    sh(fmt::format("cd '{}' && git worktree add -q -b plain-{} '{}/plain-{}' HEAD", r.repo.string(),
                   i, r.dir.string(), i));
  }
}

// One iteration already holds kCalls calls. Real time is used because git runs in child processes,
// whose CPU time is not this process's own.
BENCHMARK(BM_runner_rev_parse)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_direct_rev_parse)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_prepare_work_thread)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_plain_worktree_add)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
