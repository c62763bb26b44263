// Recording throughput and the summary's time over 100,000 recorded calls.
#include "shell/tables.h"
#include "support/bench_scale.h"
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/state.h"
#include "store/db.h"
#include "store/settings.h"
#include "usage/by_ref.h"
#include "usage/prices.h"
#include "usage/record.h"

namespace {

const int kCalls = bench::scaled(100'000);

// One data folder with 100,000 recorded calls, shared by the benchmarks.
class Bench {
public:
  static Bench& get() {
    static Bench bench;
    return bench;
  }
  ~Bench() { std::filesystem::remove_all(dir_); }
  state::AppState& app() { return app_; }
  bool recorded = false;

private:
  Bench() {
    char pattern[] = "/tmp/corvanthis-usage-bench-XXXXXX";
    dir_ = mkdtemp(pattern);
    auto connection = store::open(dir_, shell::table_setups());
    if (!connection) std::abort();
    app_.data_dir = dir_;
    app_.db = std::make_shared<store::Db>(std::move(*connection));
    auto providers = usage::Json::parse(R"([
      {"id":"anthropic","name":"Anthropic","preset":"anthropic","base_url":"https://api.anthropic.com/v1","enabled":true},
      {"id":"proxy","name":"Proxy","preset":"custom","base_url":"https://llm.example.com/v1","enabled":true}])");
    (void)store::set_setting_value(*app_.db, "providers", providers);
    (void)store::set_setting_value(*app_.db, usage::kPricesKey,
                                   usage::Json::parse(R"({"proxy::mine":{"input":1,"output":2}})"));
  }
  std::filesystem::path dir_;
  state::AppState app_;
};

usage::NewUsage call(int i) {
  static const char* const kModels[] = {"llama3:8b", "proxy::mine", "anthropic::claude-opus-4-5",
                                        "proxy::unknown"};
  usage::NewUsage usage{.source = "agent",
                        .provider = "P",
                        .model = kModels[i % 4],
                        .ref = "run-" + std::to_string(i % 50),
                        .input = 1000 + static_cast<std::uint64_t>(i % 7),
                        .output = 200,
                        .cached = 100,
                        .local = i % 4 == 0};
  return usage;
}

void BM_Record100k(benchmark::State& state) {
  Bench& bench = Bench::get();
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i)
      usage::record(bench.app(), call(i));
    bench.recorded = true;
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(kCalls) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Record100k)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The shared folder with its calls recorded and checkpointed: summaries
// normally read a checkpointed file, not a long write-ahead log.
Bench& recorded() {
  Bench& bench = Bench::get();
  if (!bench.recorded)
    for (int i = 0; i < kCalls; ++i)
      usage::record(bench.app(), call(i));
  bench.recorded = true;
  auto db = bench.app().db->lock();
  (void)db->query_text("PRAGMA wal_checkpoint(TRUNCATE)");
  return bench;
}

void BM_Summary(benchmark::State& state) {
  Bench& bench = recorded();
  for (auto _ : state) {
    auto summary = usage::summary_command(bench.app());
    if (!summary) state.SkipWithError(summary.error().c_str());
    benchmark::DoNotOptimize(summary);
  }
}
BENCHMARK(BM_Summary)->Unit(benchmark::kMillisecond);

// The floor to compare the summary with: SQLite alone grouping the same rows.
void BM_PlainGroupBy(benchmark::State& state) {
  Bench& bench = recorded();
  auto db = bench.app().db->lock();
  auto select = db->prepare(
      "SELECT day, provider, model, COUNT(*), SUM(input), SUM(output), SUM(cost) FROM usage "
      "WHERE day >= ?1 GROUP BY day, provider, model");
  if (!select) return state.SkipWithError(select.error().c_str());
  for (auto _ : state) {
    select->reset();
    (void)select->bind(1, "0000-00-00");
    std::int64_t groups = 0;
    while (select->step().value_or(false))
      ++groups;
    benchmark::DoNotOptimize(groups);
  }
}
BENCHMARK(BM_PlainGroupBy)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
