// An external run reading a Claude Code stream of 100,000 lines (4 KB tool
// outputs, ten lines of 5 MB) to its end, beside `jq -c .` reading the same
// file in the same run; the peak memory of the run; and how long a stop
// takes while a program floods its output.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent/cli/program.h"
#include "agent/session.h"
#include "proc/child.h"
#include "support/bench_scale.h"
#include "support/git_bench_repo.h"
#include "support/memory.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const int kLines = bench::scaled(100'000);
// Not scaled, unlike the line count and the big outputs.
const std::size_t kOutput = 4 * 1024;
const std::size_t kBig = bench::scaled<std::size_t>(5 * 1024 * 1024);

struct Stream {
  // dir must stay declared before file, whose initializer uses it.
  fs::path dir = bench::temp_folder();
  fs::path file = dir / "claude.jsonl";
  std::size_t bytes = 0;
  Stream() {
    std::ofstream out(file);
    const std::string output(kOutput, 'o');
    for (int i = 0; i < kLines - 1; ++i) {
      // An even i writes a tool call with the id t{i}, and the odd i after it writes the result
      // for that id: i = 7 answers t6. The doubled braces are fmt's escape for a single one.
      if (i % 2 == 0) {
        out << fmt::format(R"({{"type":"assistant","message":{{"content":[{{"type":"tool_use",)"
                           R"("id":"t{}","name":"Bash","input":{{"command":"cat f{}"}}}}]}}}})",
                           i, i)
            << '\n';
        continue;
      }
      // With 100,000 lines the step is 10,000, so i = 1, 10,001 and so on to 90,001 are big. All
      // are odd and so reach this branch; kLines / 10 must stay even for that, and above zero for
      // the remainder to be defined.
      const bool big = i % (kLines / 10) == 1; // ten of them, spread over the stream
      out << fmt::format(R"({{"type":"user","message":{{"content":[{{"type":"tool_result",)"
                         R"("tool_use_id":"t{}","content":"{}"}}]}}}})",
                         i - 1, big ? std::string(kBig, 'b') : output)
          << '\n';
    }
    out << R"({"type":"result","subtype":"success","num_turns":1,"result":"done"})" << '\n';
    // Flushes the buffered tail, which file_size could otherwise miss.
    out.close();
    bytes = fs::file_size(file);
  }
  ~Stream() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Stream& stream() {
  static Stream s;
  return s;
}

// Makes a new session on each call, so that no iteration adds to the events of the one before.
std::shared_ptr<agent::Session> session() {
  return agent::Session::create("bench",
                                {.project_path = stream().dir.string(),
                                 .objective = "read",
                                 .access = types::Access::ReadOnly,
                                 .harness = types::Harness::Claude},
                                stream().dir.string(), nullptr);
}

agent::cli::Program program(std::string path, std::vector<std::string> args,
                            const std::shared_ptr<agent::Session>& run) {
  return {.path = std::move(path), .args = std::move(args), .config = run->config()};
}

void BM_run_reads_stream(benchmark::State& state) {
  const auto& s = stream();
  long peak_kb = 0, start_kb = 0;
  for (auto _ : state) {
    auto run = session();
    // Read once the session exists, so that the growth is what the run itself adds, and before the
    // sampler thread starts, which reads it without a lock.
    start_kb = bench::resident_kb();
    std::atomic<bool> done = false;
    // peak_kb is a plain long: the sampler alone touches it while it runs, and this thread reads
    // it after the join. Growth that comes and goes between two samples can be missed.
    std::thread sampler([&] {
      while (!done.load()) {
        peak_kb = std::max(peak_kb, bench::resident_kb() - start_kb);
        std::this_thread::sleep_for(2ms);
      }
    });
    agent::cli::run_program(*run, program("/bin/cat", {s.file.string()}, run));
    done = true;
    sampler.join();
    // A run that ended in another state may not have read the whole stream, and its rate would
    // mean nothing.
    if (run->summary().state != "done") std::abort();
    // Summing the log walks a whole snapshot, so it is kept out of the timing. Just the output and
    // summary of tool results count, and the counter keeps the last iteration's sum.
    state.PauseTiming();
    std::size_t log = 0;
    for (const auto& record : run->snapshot().events)
      if (const auto* result = std::get_if<types::AgentEvent::ToolResult>(&record.event))
        log += result->output.size() + result->summary.size();
    state.counters["event_log_MiB"] = static_cast<double>(log) / (1024 * 1024);
    state.ResumeTiming();
  }
  // kIsRate divides the total over all iterations by the elapsed time. MB here is 1e6 bytes, while
  // the MiB counters use 1024 * 1024.
  state.counters["lines_per_s"] = benchmark::Counter(
      static_cast<double>(kLines) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["MB_per_s"] = benchmark::Counter(
      static_cast<double>(s.bytes) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
  state.counters["peak_MiB_above_start"] = static_cast<double>(peak_kb) / 1024;
  state.counters["largest_line_MiB"] = static_cast<double>(kBig) / (1024 * 1024);
}

void BM_jq_reads_stream(benchmark::State& state) {
  const auto& s = stream();
  for (auto _ : state) {
    // Nothing here reads what jq prints, so max_output is set to 1.
    auto child = proc::Child::spawn(
        {.program = "jq", .args = {"-c", ".", s.file.string()}, .max_output = 1});
    if (!child) {
      state.SkipWithError("jq is not installed");
      return;
    }
    auto exit = child->wait_for(600s);
    // The result has two layers to unwrap before the exit status can be tested; an empty layer
    // aborts just as a failing status does.
    if (!exit || !*exit || !(*exit)->success()) std::abort();
  }
  state.counters["lines_per_s"] = benchmark::Counter(
      static_cast<double>(kLines) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["MB_per_s"] = benchmark::Counter(
      static_cast<double>(s.bytes) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

void BM_stop_in_flood(benchmark::State& state) {
  double worst_ms = 0;
  for (auto _ : state) {
    auto run = session();
    // yes repeats its argument without end, so the run has no natural finish: run->stop() must
    // come before the join, or the join would wait forever.
    std::thread task([&] {
      agent::cli::run_program(
          *run, program("yes",
                        {R"({"type":"assistant","message":{"content":[{"type":"text",)"
                         R"("text":"flood"}]}})"},
                        run));
    });
    // Gives the program time to start and fill its output, so that the stop meets a flood under
    // way.
    std::this_thread::sleep_for(300ms);
    // Measured from the stop request until run_program has returned and its thread has ended. The
    // benchmark's own time also holds the 300 ms sleep, so stop_ms_worst, the slowest of the
    // iterations, is the figure to read.
    const auto start = std::chrono::steady_clock::now();
    run->stop();
    task.join();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    worst_ms = std::max(worst_ms, ms);
  }
  state.counters["stop_ms_worst"] = worst_ms;
}

BENCHMARK(BM_run_reads_stream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_jq_reads_stream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_stop_in_flood)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

BENCHMARK_MAIN();
