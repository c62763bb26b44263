// Memory of long runs. An external run reading a Claude Code stream of
// 10,000 lines and one of 300,000 lines, each into the real run store in a
// fresh process, with the run's peak resident memory and lines per second;
// and `read_file` of lines 1-3 of an 800 MB log of 9-byte and of 61-byte
// lines beside `wc -l` reading the same file in the same run, with the tool's
// memory growth; and `read_file` of a 400 MB file without a line feed, beside
// `wc -l` on it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent/cli/program.h"
#include "agent/registry.h"
#include "agent/session.h"
#include "agent/tools.h"
#include "core/state.h"
#include "proc/child.h"
#include "runs/store.h"
#include "store/db.h"
#include "support/bench_data.h"
#include "support/bench_scale.h"
#include "support/memory.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Samples the resident memory every 2 ms until stopped.
class PeakSampler {
public:
  PeakSampler() : start_kb_(bench::resident_kb()), peak_kb_(start_kb_) {
    thread_ = std::thread([this] {
      while (!done_.load()) {
        peak_kb_ = std::max(peak_kb_.load(), bench::resident_kb());
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~PeakSampler() { stop(); }
  void stop() {
    if (done_.exchange(true)) return;
    thread_.join();
    peak_kb_ = std::max(peak_kb_.load(), bench::resident_kb());
  }
  double growth_mib() const { return static_cast<double>(peak_kb_ - start_kb_) / 1024; }

private:
  long start_kb_;
  std::atomic<long> peak_kb_;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

// The application state over a fresh main database.
struct Store {
  bench::BenchData data;
  state::StateRegistry registry;
  std::shared_ptr<state::AppState> app = std::make_shared<state::AppState>();
  Store() {
    app->data_dir = data.dir;
    app->db = std::make_shared<store::Db>(std::move(*data.connection));
    app->agents = std::make_shared<agent::Registry>();
    registry.manage(app);
  }
};

// A stream of assistant texts with a tool call and its result now and then.
fs::path write_stream(const fs::path& dir, int lines) {
  const fs::path file = dir / fmt::format("claude-{}.jsonl", lines);
  std::ofstream out(file);
  const std::string filler(160, 'w');
  for (int i = 0; i < lines - 1; ++i) {
    if (i % 10 == 1)
      out << fmt::format(R"({{"type":"assistant","message":{{"content":[{{"type":"tool_use",)"
                         R"("id":"t{}","name":"Bash","input":{{"command":"ls {}"}}}}]}}}})",
                         i, i);
    else if (i % 10 == 2)
      out << fmt::format(R"({{"type":"user","message":{{"content":[{{"type":"tool_result",)"
                         R"("tool_use_id":"t{}","content":"{} {}"}}]}}}})",
                         i - 1, i, filler);
    else
      out << fmt::format(
          R"({{"type":"assistant","message":{{"content":[{{"type":"text","text":"{} {}"}}]}}}})", i,
          filler);
    out << '\n';
  }
  out << R"({"type":"result","subtype":"success","num_turns":1,"result":"done"})" << '\n';
  return file;
}

// The whole of one external run in this process: its peak resident memory
// (VmHWM, kB) and its lines per second, printed on one line.
int external_run(int lines, const fs::path& stream) {
  Store store;
  const fs::path folder = stream.parent_path();
  auto run = agent::Session::create(fmt::format("run-{}", lines),
                                    {.project_path = folder.string(),
                                     .objective = "read",
                                     .access = types::Access::ReadOnly,
                                     .harness = types::Harness::Claude},
                                    folder.string(), [](types::AgentEvent) {});
  run->set_persister(runs::persister(store.registry));
  const auto start = std::chrono::steady_clock::now();
  agent::cli::run_program(*run,
                          {.path = "/bin/cat", .args = {stream.string()}, .config = run->config()});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (run->summary().state != "done") return 1;
  std::ifstream status("/proc/self/status");
  long peak_kb = 0;
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) peak_kb = std::stol(line.substr(6));
  std::printf("%ld %f\n", peak_kb, lines / seconds);
  return 0;
}

// Each run in a fresh copy of this program, so that its peak is its own.
void BM_external_run(benchmark::State& state) {
  const int lines = bench::scaled(static_cast<int>(state.range(0)));
  bench::TempFolder dir("corvanthis-agent-memory");
  const fs::path stream = write_stream(dir.path, lines);
  long peak_kb = 0;
  double rate = 0;
  for (auto _ : state) {
    const std::string command =
        fmt::format("'{}' --external-run {} '{}'", fs::read_symlink("/proc/self/exe").string(),
                    lines, stream.string());
    FILE* child = popen(command.c_str(), "r");
    if (!child) std::abort();
    long kb = 0;
    double per_s = 0;
    const int read = std::fscanf(child, "%ld %lf", &kb, &per_s);
    if (pclose(child) != 0 || read != 2) {
      state.SkipWithError("the run did not end done");
      return;
    }
    peak_kb = std::max(peak_kb, kb);
    rate = per_s;
  }
  state.counters["lines_per_s"] = rate;
  state.counters["peak_MiB"] = static_cast<double>(peak_kb) / 1024;
}

// An 800 MB log of `line_bytes`-byte lines (9 or 61, the line feed counted).
struct Log {
  bench::TempFolder dir{"corvanthis-agent-log"};
  fs::path file = dir.path / "big.log";
  std::size_t line_bytes = 0;
  std::size_t bytes = 0;
  explicit Log(std::size_t shape) : line_bytes(shape) {
    const std::size_t target = bench::scaled<std::size_t>(800'000'000);
    std::ofstream out(file, std::ios::binary);
    std::string block;
    for (int i = 0; i < 10'000; ++i)
      block +=
          shape == 9
              ? fmt::format("line{:04}\n", i % 10'000)
              : fmt::format("2026-01-01T00:00:00Z INFO line {:06} of this block, padding\n", i);
    while (bytes < target) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      bytes += block.size();
    }
  }
};

// One log at a time: a new shape, or the one-line file, removes the last.
std::optional<Log>& current_log() {
  static std::optional<Log> made;
  return made;
}

Log& log(std::size_t line_bytes) {
  auto& made = current_log();
  if (!made || made->line_bytes != line_bytes) {
    made.reset();
    made.emplace(line_bytes);
  }
  return *made;
}

// read_file of `args` in `dir`, with the tool's memory growth.
void read_file_growth(benchmark::State& state, const fs::path& dir, const types::Json& args,
                      std::size_t bytes) {
  const agent::tools::Tools tools{.root = fs::canonical(dir), .sandboxed = false};
  double growth = 0;
  for (auto _ : state) {
    PeakSampler sampler;
    auto read = tools.execute_with("read_file", args);
    sampler.stop();
    if (!read) {
      state.SkipWithError(read.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(read->data());
    growth = std::max(growth, sampler.growth_mib());
  }
  state.counters["MB_per_s"] = benchmark::Counter(
      static_cast<double>(bytes) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
  state.counters["growth_MiB"] = growth;
}

// The peer: `wc -l` on the same file.
void wc_l(benchmark::State& state, const fs::path& file, std::size_t bytes) {
  for (auto _ : state) {
    auto child =
        proc::Child::spawn({.program = "wc", .args = {"-l", file.string()}, .max_output = 256});
    if (!child) {
      state.SkipWithError("wc could not be started");
      return;
    }
    auto exit = child->wait_for(600s);
    if (!exit || !*exit || !(*exit)->success()) std::abort();
  }
  state.counters["MB_per_s"] = benchmark::Counter(
      static_cast<double>(bytes) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

void BM_read_file_first_lines(benchmark::State& state) {
  const Log& file = log(static_cast<std::size_t>(state.range(0)));
  read_file_growth(state, file.dir.path, {{"path", "big.log"}, {"start_line", 1}, {"end_line", 3}},
                   file.bytes);
}

void BM_wc_l(benchmark::State& state) {
  const Log& file = log(static_cast<std::size_t>(state.range(0)));
  wc_l(state, file.file, file.bytes);
}

// 400 MB on one line: the tool keeps only the characters its result carries.
struct OneLine {
  bench::TempFolder dir{"corvanthis-agent-one-line"};
  fs::path file = dir.path / "one-line.txt";
  std::size_t bytes = 0;
  OneLine() {
    const std::size_t target = bench::scaled<std::size_t>(400'000'000);
    std::ofstream out(file, std::ios::binary);
    const std::string block(1 << 20, 'z');
    while (bytes < target) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      bytes += block.size();
    }
  }
};

OneLine& one_line() {
  current_log().reset();
  static OneLine made;
  return made;
}

void BM_read_file_one_line(benchmark::State& state) {
  read_file_growth(state, one_line().dir.path, {{"path", "one-line.txt"}}, one_line().bytes);
}

void BM_wc_l_one_line(benchmark::State& state) {
  wc_l(state, one_line().file, one_line().bytes);
}

} // namespace

BENCHMARK(BM_external_run)->Arg(10'000)->Arg(300'000)->Unit(benchmark::kMillisecond)->Iterations(1);
// Each shape's tool run, then its peer on the same file.
BENCHMARK(BM_read_file_first_lines)->Arg(9)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_wc_l)->Arg(9)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_read_file_first_lines)->Arg(61)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_wc_l)->Arg(61)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_read_file_one_line)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_wc_l_one_line)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--external-run")
    return external_run(std::atoi(argv[2]), argv[3]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
