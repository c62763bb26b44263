// `yes | head -c 200M` in a terminal, timed to the exit event after the last
// byte reached the channel (as the page's JSON events), beside util-linux
// `script` reading the same program through a pseudo-terminal of its own.
// Counters: MB/s of the program's output, and our peak resident memory gained
// while it ran (bounded by the 64-item output queue, not by the output).
#include "support/bench_scale.h"
#include "support/memory.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "support/temp_folder.h"
#include "terminal/state.h"
#include "types/json.h"

// Compares the throughput of a terminal session with that of the script program, both running the
// command from program(). BM_TerminalYes receives output through a callback and waits on a
// condition variable for the end, while BM_ScriptYes reads a pipe until it closes. Each measures
// its own interval and reports it as manual time, which leaves setup out.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::size_t kMegabytes = bench::scaled<std::size_t>(200);

using bench::resident_kb;

// VmHWM is the kernel's peak resident size in kB over the whole life of the process, so earlier
// work counts too. The + 6 skips the label, and a missing line gives 0.
long peak_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

std::string program() {
  return fmt::format("yes | head -c {}M", kMegabytes);
}

void BM_TerminalYes(benchmark::State& state) {
  const bench::TempFolder folder("corvanthis-bench-term");
  const fs::path& home = folder.path;
  // These settings outlast this benchmark: BM_ScriptYes passes environ to its child, which
  // inherits them as well.
  setenv("HOME", home.c_str(), 1);
  setenv("SHELL", "/bin/sh", 1);
  auto registry = std::make_shared<terminal::State>();
  const long start_kb = resident_kb();
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
    std::atomic<std::size_t> encoded = 0;
    // Any event that is not "data" counts as the end of the session.
    auto opened = registry->open(home, 24, 80, [&](const types::Json& event) {
      if (event["type"] == "data") {
        encoded += types::dump(event).size();
        return;
      }
      std::lock_guard lock(mutex);
      ended = true;
      cv.notify_all();
    });
    if (!opened) {
      state.SkipWithError(opened.error().c_str());
      return;
    }
    auto session = registry->get(opened->id);
    // The clock starts once the session is open. The "; exit" ends the shell when the pipeline is
    // done, which brings the final event.
    const auto began = Clock::now();
    (void)(*session)->write(program() + "; exit\n");
    std::unique_lock lock(mutex);
    // ended is set under the same mutex, so an exit that arrives before this wait is still seen
    // and returns at once.
    if (!cv.wait_for(lock, std::chrono::minutes(5), [&] { return ended; })) {
      state.SkipWithError("no exit event");
      return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    state.SetIterationTime(seconds);
    // head's M is 1,048,576 bytes, while event_MB below divides by 1e6: 200M of output is about
    // 209.7 in that unit, before any JSON overhead.
    state.counters["MB/s"] = double(kMegabytes) / seconds;
    state.counters["event_MB"] = double(encoded) / 1e6;
  }
  state.counters["peak_gain_kB"] = double(peak_kb() - start_kb);
  terminal::wait_quiet(std::chrono::seconds(2));
}

void BM_ScriptYes(benchmark::State& state) {
  for (auto _ : state) {
    int out[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copy made on descriptor 1
    // does not carry the flag and survives.
    if (pipe2(out, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string command = program();
    std::vector<std::string> argv = {"/usr/bin/script", "-q", "-c", command, "/dev/null"};
    std::vector<char*> args;
    for (auto& a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    const auto began = Clock::now();
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      state.SkipWithError("script could not start");
      return;
    }
    std::vector<char> buffer(65536);
    // read returns 0 only when no write end is left open, which is why the parent closed out[1]
    // first. Otherwise this loop would never finish.
    while (::read(out[0], buffer.data(), buffer.size()) > 0) {
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    state.SetIterationTime(seconds);
    state.counters["MB/s"] = double(kMegabytes) / seconds;
  }
}

BENCHMARK(BM_TerminalYes)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScriptYes)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
