// Development-server intake: "npm run dev" whose script prints 1,000,000
// colour-escaped lines as fast as it can. Counters: lines (every line counted
// in `next`), lines_per_s, ring_KiB (the bytes the kept lines hold) and
// status_us (one status for the last `next`).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/rt.h"
#include "preview/state.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Times one development server from its start to its end. It writes a package whose dev script
// runs a generated gen.js, starts it through the registry, and polls the status until the script
// has exited. The measured time therefore covers starting the server, running the script and
// taking in its output. The last status gives the line count and the kept lines for the counters,
// and one more status call is then timed on its own.
void BM_DevIntake(benchmark::State& state) {
  const bench::TempFolder folder("corvanthis-dev-bench");
  const fs::path& dir = folder.path;
  // Each stream is a temporary, closed at the end of its statement, so both files are complete on
  // disk before dev_start runs.
  std::ofstream(dir / "package.json") << R"({"scripts":{"dev":"node gen.js"}})";
  std::ofstream(dir / "gen.js")
      << "const n = 1000000; let s = '';\n"
         "for (let i = 0; i < n; i++) { s += '\\x1b[32mline ' + i + '\\x1b[0m\\n';\n"
         "  if (s.length > 65536) { process.stdout.write(s); s = ''; } }\n"
         "process.stdout.write(s);\n";
  rt::Runtime runtime;
  auto registry = preview::State::create(runtime);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto started = registry->dev_start(dir);
    if (!started) {
      state.SkipWithError(started.error().c_str());
      break;
    }
    // Kept outside the loop so that a failed or late poll leaves the last good status for the
    // check below.
    preview::dev::DevStatus status;
    const auto deadline = start + std::chrono::minutes(2);
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto now = registry->dev_status(dir, 0);
      if (!now || std::chrono::steady_clock::now() > deadline) break;
      status = std::move(*now);
    } while (status.running);
    // A run that counted no line is an error too, so no rate is reported for it.
    if (status.running || status.next == 0) {
      state.SkipWithError("the development server did not run to its end within 2 minutes");
      break;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::size_t bytes = 0;
    for (const auto& line : status.lines)
      bytes += line.size();
    const auto before = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(registry->dev_status(dir, status.next));
    const double status_us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - before)
            .count();
    state.counters["lines"] = static_cast<double>(status.next);
    state.counters["lines_per_s"] = static_cast<double>(status.next) / seconds;
    state.counters["ring_KiB"] = static_cast<double>(bytes) / 1024;
    state.counters["status_us"] = status_us;
  }
}
BENCHMARK(BM_DevIntake)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
