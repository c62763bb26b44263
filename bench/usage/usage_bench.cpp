// Recording throughput and the summary's time over 100,000 recorded calls,
// and repricing 100,000 unpriced calls beside one UPDATE of the same rows.
#include "shell/tables.h"
#include "support/bench_scale.h"
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/state.h"
#include "store/db.h"
#include "store/settings.h"
#include "usage/by_ref.h"
#include "usage/prices.h"
#include "usage/record.h"
#include "usage/reprice.h"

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

// A folder of its own holding kCalls unpriced calls of a model the built-in
// table prices; each iteration marks them unpriced again, untimed.
class Unpriced {
public:
  static Unpriced& get() {
    static Unpriced bench;
    return bench;
  }
  ~Unpriced() { std::filesystem::remove_all(dir_); }
  store::sqlite::Connection& db() { return *db_; }
  bool reset() {
    return db_->exec("UPDATE usage SET cost = NULL, cost_source = 'unpriced', price_as_of = ''")
        .has_value();
  }

private:
  Unpriced() {
    char pattern[] = "/tmp/corvanthis-reprice-bench-XXXXXX";
    dir_ = mkdtemp(pattern);
    auto connection = store::open(dir_, shell::table_setups());
    if (!connection) std::abort();
    db_.emplace(std::move(*connection));
    (void)store::set_setting_db(*db_, "providers",
                                usage::Json::parse(R"([{"id":"anthropic",)"
                                                   R"("name":"Anthropic",)"
                                                   R"("preset":"anthropic",)"
                                                   R"("base_url":"https://api.anthropic.com/v1",)"
                                                   R"("enabled":true}])"));
    (void)db_->exec(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
        "INSERT INTO usage(id, at, day, source, provider, model, input, output, cached, "
        "cost_source) SELECT 'u' || i, 1700000000 + i, '2023-11-14', 'chat', 'anthropic', "
        "'anthropic::claude-opus-4-5', 1000, 500, 100, 'unpriced' FROM n",
        kCalls));
  }
  std::filesystem::path dir_;
  std::optional<store::sqlite::Connection> db_;
};

void BM_Reprice100k(benchmark::State& state) {
  Unpriced& bench = Unpriced::get();
  for (auto _ : state) {
    state.PauseTiming();
    if (!bench.reset()) return state.SkipWithError("reset failed");
    state.ResumeTiming();
    auto repriced = usage::reprice_unpriced_db(bench.db(), nullptr);
    if (!repriced || *repriced != static_cast<std::uint64_t>(kCalls))
      return state.SkipWithError("not every row was repriced");
  }
}
BENCHMARK(BM_Reprice100k)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The peer: SQLite alone pricing the same rows in one UPDATE in one transaction.
void BM_PlainUpdate100k(benchmark::State& state) {
  Unpriced& bench = Unpriced::get();
  for (auto _ : state) {
    state.PauseTiming();
    if (!bench.reset()) return state.SkipWithError("reset failed");
    state.ResumeTiming();
    auto done = bench.db().exec(
        "BEGIN IMMEDIATE; UPDATE usage SET cost = (output * 25.0 + cached * 0.5 + "
        "(input - cached) * 5.0) / 1000000.0, cost_source = 'listed', price_as_of = '2026-11-07' "
        "WHERE cost_source = 'unpriced'; COMMIT");
    if (!done) return state.SkipWithError(done.error().c_str());
  }
}
BENCHMARK(BM_PlainUpdate100k)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
