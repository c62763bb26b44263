// Starting children on the spawner thread beside posix_spawn called directly
// with the same set-up (pipes for both outputs, /dev/null as input, a group
// of its own): 200 runs of `true` each, started and reaped (items_per_second
// is children per second).
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "proc/child.h"
#include "support/bench_scale.h"

// Times two ways of running /bin/true to its end, one child after another. The first uses
// proc::Child to spawn, wait and collect; the second does the steps by hand with pipes, file
// actions, attributes, reads and waitpid. Either aborts the program when a start fails, so no rate
// counts a child that never ran.
extern char** environ;

namespace {

using namespace std::chrono_literals;

const int kChildren = bench::scaled(200);

void BM_child_spawn(benchmark::State& state) {
  for (auto _ : state)
    for (int i = 0; i < kChildren; ++i) {
      auto child = proc::Child::spawn({.program = "/bin/true"});
      if (!child) std::abort();
      auto exit = child->wait_for(10s);
      if (!exit || !*exit) std::abort();
      benchmark::DoNotOptimize(child->collect(1s));
    }
  state.SetItemsProcessed(state.iterations() * kChildren);
}

void BM_posix_spawn(benchmark::State& state) {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  for (auto _ : state)
    for (int i = 0; i < kChildren; ++i) {
      int out[2], err[2];
      // Close-on-exec keeps the pipe ends out of the child; the copies made by adddup2 on 1 and 2
      // do not carry the flag and stay open.
      if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      posix_spawn_file_actions_adddup2(&actions, err[1], 2);
      posix_spawnattr_t attr;
      proc::own_group(attr);
      pid_t pid;
      if (::posix_spawn(&pid, program, &actions, &attr, argv, environ) != 0) std::abort();
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attr);
      ::close(out[1]);
      ::close(err[1]);
      char buffer[256];
      // The read ends at 0 only because the parent has closed its own write ends; otherwise it
      // would block for ever.
      while (::read(out[0], buffer, sizeof buffer) > 0) {
      }
      while (::read(err[0], buffer, sizeof buffer) > 0) {
      }
      ::close(out[0]);
      ::close(err[0]);
      // waitpid reaps the child, so no zombies pile up over the rounds.
      int status;
      ::waitpid(pid, &status, 0);
    }
  state.SetItemsProcessed(state.iterations() * kChildren);
}

} // namespace

BENCHMARK(BM_child_spawn)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_posix_spawn)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

BENCHMARK_MAIN();
