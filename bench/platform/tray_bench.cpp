// The approvals watcher's cycle with 50 live runs and 200 open approvals and
// nothing changing: the time per cycle, and how often the tray is applied
// (once, in the first cycle).
#include <benchmark/benchmark.h>

#include "platform/app.h"
#include "platform/headless/host.h"
#include "platform/tray.h"

namespace {

void BM_WatcherIdleCycle(benchmark::State& state) {
  std::vector<types::AgentSessionSummary> live(50);
  for (std::size_t i = 0; i < live.size(); ++i) {
    live[i].id = "run-" + std::to_string(i);
    live[i].objective = "Objective number " + std::to_string(i) + " with a longer first line\nmore";
    live[i].state = i % 2 ? "running" : "waiting_approval";
    live[i].started_at = "2026-01-01T00:00:" + std::to_string(10 + i % 50) + "Z";
  }
  std::vector<platform::Approval> approvals(200);
  for (std::size_t i = 0; i < approvals.size(); ++i)
    approvals[i] = {.id = "run-" + std::to_string(i % 50) + ":" + std::to_string(i),
                    .source = "Agent \u00b7 objective",
                    .summary = "write_file: src/file.cpp",
                    .session_id = "run-" + std::to_string(i % 50)};
  platform::headless::Host host;
  platform::App app{.host = host,
                    .work = {.live_runs = [&] { return live; },
                             .other_busy = [] { return std::size_t{0}; },
                             .approvals = [&] { return approvals; }},
                    .tray = {}};
  (void)platform::tray::build(app);
  platform::tray::Watcher watcher(app);
  watcher.cycle(); // the first cycle applies the tray once
  for (auto _ : state)
    watcher.cycle();
  state.counters["applied_after_first"] = static_cast<double>(watcher.applied() - 1);
}
BENCHMARK(BM_WatcherIdleCycle)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
