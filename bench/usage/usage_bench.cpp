// Recording throughput and the summary's time over 100,000 recorded calls,
// and repricing 100,000 unpriced calls beside one UPDATE of the same rows.
#include "shell/tables.h"
#include "support/bench_scale.h"
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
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
#include "usage/summary.h"
#include "usage/usage.h"

#include <fmt/format.h>

namespace {

// Times recording, summarising and repricing of usage calls, the last two beside plain SQLite
// doing comparable work. The data sits in temporary folders built on first use and removed at
// exit: Bench for recording and its summaries, one Spread for each row count, and Unpriced for
// repricing. BM_Record100k fills Bench as its measured work, and recorded() fills it when that
// benchmark has not run, so the summaries can be selected alone. The count passes through
// bench::scaled, so the code relies on kCalls and not on 100,000.
const int kCalls = bench::scaled(100'000);

// One data folder with 100,000 recorded calls, shared by the benchmarks.
class Bench {
public:
  static Bench& get() {
    static Bench bench;
    return bench;
  }
  // This body runs before the members are destroyed, so the files are unlinked while app_ still
  // holds the database; POSIX systems allow that.
  ~Bench() { std::filesystem::remove_all(dir_); }
  state::AppState& app() { return app_; }
  // Tells recorded() that the table is already filled. Without it the summaries would read twice
  // kCalls rows after BM_Record100k.
  bool recorded = false;

private:
  Bench() {
    // mkdtemp writes the final name over the X characters, so the pattern must be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/corvanthis-usage-bench-XXXXXX";
    dir_ = mkdtemp(pattern);
    auto connection = store::open(dir_, shell::table_setups());
    // A constructor has no result to return and no benchmark here can work without the database,
    // so a failed open ends the process.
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

// Cycles through four models: the first is flagged local, the second has a price stored by Bench's
// constructor, the third belongs to the anthropic provider and the fourth has no price among the
// stored ones. Call 9, for example, is proxy::mine with ref run-9, input 1002 and local false.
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
// One iteration only, because each pass adds another kCalls rows to the folder the summaries read.
// Real time also counts waiting for the disk, which CPU time leaves out.
BENCHMARK(BM_Record100k)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The shared folder with its calls recorded and checkpointed: summaries
// normally read a checkpointed file, not a long write-ahead log.
Bench& recorded() {
  Bench& bench = Bench::get();
  if (!bench.recorded)
    for (int i = 0; i < kCalls; ++i)
      usage::record(bench.app(), call(i));
  bench.recorded = true;
  // The handle lives until the return, so the checkpoint runs under the lock and the lock is free
  // again before a caller takes it.
  auto db = bench.app().db->lock();
  (void)db->query_text("PRAGMA wal_checkpoint(TRUNCATE)");
  return bench;
}

// The summary command, timed on one folder.
void time_summary(benchmark::State& state, state::AppState& app) {
  for (auto _ : state) {
    auto summary = usage::summary_command(app);
    if (!summary) state.SkipWithError(summary.error().c_str());
    benchmark::DoNotOptimize(summary);
  }
}

// The floor to compare the summary with: SQLite alone grouping the same rows.
void time_plain_group_by(benchmark::State& state, state::AppState& app) {
  // The lock is taken and the statement prepared once, outside the loop, so the iterations measure
  // only running the query.
  auto db = app.db->lock();
  auto select = db->prepare(
      "SELECT day, provider, model, COUNT(*), SUM(input), SUM(output), SUM(cost) FROM usage "
      "WHERE day >= ?1 GROUP BY day, provider, model");
  if (!select) return state.SkipWithError(select.error().c_str());
  for (auto _ : state) {
    // Rewinds the statement that the previous pass ran to its end; SQLite refuses new bindings on
    // a statement that is still running. The bound day sorts before every real date, so the WHERE
    // clause keeps all rows.
    select->reset();
    (void)select->bind(1, "0000-00-00");
    std::int64_t groups = 0;
    // A failed step ends the count just as the last row does.
    while (select->step().value_or(false))
      ++groups;
    benchmark::DoNotOptimize(groups);
  }
}

void BM_Summary(benchmark::State& state) {
  // recorded() is evaluated before time_summary starts its loop, so filling and checkpointing stay
  // untimed.
  time_summary(state, recorded().app());
}
BENCHMARK(BM_Summary)->Unit(benchmark::kMillisecond);

void BM_PlainGroupBy(benchmark::State& state) {
  time_plain_group_by(state, recorded().app());
}
BENCHMARK(BM_PlainGroupBy)->Unit(benchmark::kMillisecond);

// A folder of `rows` calls spread evenly over the last 35 days, four models,
// written straight into the table.
class Spread {
public:
  // The inserts share one transaction, since a commit for each row would make a million rows very
  // slow to prepare. The lock is held until the constructor returns, then the benchmarks can take
  // it.
  explicit Spread(int rows) {
    char pattern[] = "/tmp/corvanthis-usage-spread-XXXXXX";
    dir_ = mkdtemp(pattern);
    auto connection = store::open(dir_, shell::table_setups());
    if (!connection) std::abort();
    app_.data_dir = dir_;
    app_.db = std::make_shared<store::Db>(std::move(*connection));
    auto db = app_.db->lock();
    (void)db->exec("BEGIN");
    const std::int64_t now = std::time(nullptr);
    const char* const sources[] = {"local", "reported", "listed", "unpriced"};
    for (int i = 0; i < rows; ++i) {
      // Row 0 is now and later rows go back in time. With 100,000 rows, row 50,000 lies 1,512,000
      // seconds back, which is 17.5 days. The cast comes first because a million times 3,024,000
      // does not fit in 32 bits.
      const std::int64_t at = now - static_cast<std::int64_t>(i) * 35 * 86'400 / rows;
      std::time_t t = at;
      std::tm tm{};
      // The day is the local calendar date, so a span of 35 times 24 hours can touch 36 dates. The
      // tm fields count years from 1900 and months from 0, hence the additions below.
      localtime_r(&t, &tm);
      usage::UsageRecord r{
          .id = fmt::format("u{}", i),
          .at = at,
          .day = fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday),
          .source = "agent",
          .provider = "P",
          .model = fmt::format("model-{}", i % 4),
          .input = 1000,
          .output = 200,
          .cost_source = usage::parse_cost_source(sources[i % 4]),
          .price_as_of = i % 4 == 2 ? "2026-11-07" : ""};
      // Model, cost source and cost all follow i % 4, so each model has one kind of cost: model-0
      // is local at zero, model-1 and model-2 cost 0.0042, and model-3 is unpriced and keeps its
      // cost unset.
      if (i % 4 != 3) r.cost = i % 4 == 0 ? 0 : 0.0042;
      (void)usage::insert(*db, r);
    }
    (void)db->exec("COMMIT");
    (void)db->query_text("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  ~Spread() { std::filesystem::remove_all(dir_); }
  state::AppState& app() { return app_; }

private:
  std::filesystem::path dir_;
  state::AppState app_;
};

// Indexing the map creates an empty pointer for a new row count, which triggers the build. The
// summary and its plain peer pass the same counts and so read the same folder.
Spread& spread(int rows) {
  static std::map<int, std::unique_ptr<Spread>> folders;
  auto& folder = folders[rows];
  if (!folder) folder = std::make_unique<Spread>(rows);
  return *folder;
}

// The summary over calls spread across 35 days, beside SQLite alone grouping
// the same rows by day and model.
void BM_SummaryOver35Days(benchmark::State& state) {
  time_summary(state, spread(static_cast<int>(state.range(0))).app());
}
void BM_PlainGroupByOver35Days(benchmark::State& state) {
  time_plain_group_by(state, spread(static_cast<int>(state.range(0))).app());
}
BENCHMARK(BM_SummaryOver35Days)
    ->Arg(bench::scaled(100'000))
    ->Arg(bench::scaled(1'000'000))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainGroupByOver35Days)
    ->Arg(bench::scaled(100'000))
    ->Arg(bench::scaled(1'000'000))
    ->Unit(benchmark::kMillisecond);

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
  // Puts back the three columns that the plain UPDATE writes. Without this a second iteration
  // would find no row marked unpriced and would measure an empty update. False means the statement
  // failed.
  bool reset() {
    return db_->exec("UPDATE usage SET cost = NULL, cost_source = 'unpriced', price_as_of = ''")
        .has_value();
  }

private:
  // SQLite generates the rows itself: the recursive query counts from 1 to kCalls and yields one
  // row for each number, with ids u1, u2 and so on. They differ only in id and time.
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
  // Empty until the constructor has made the folder and opened the database. A failed open aborts,
  // so the accessors can dereference it unchecked.
  std::optional<store::sqlite::Connection> db_;
};

void BM_Reprice100k(benchmark::State& state) {
  Unpriced& bench = Unpriced::get();
  for (auto _ : state) {
    state.PauseTiming();
    if (!bench.reset()) return state.SkipWithError("reset failed");
    state.ResumeTiming();
    // The count must equal kCalls, so a run that skipped rows is reported as an error and not as a
    // fast result.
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
    // Cached tokens are part of the input, so they are taken out before the full input rate
    // applies. A row here costs (500 * 25 + 100 * 0.5 + 900 * 5) / 1,000,000 = 0.01705. BEGIN
    // IMMEDIATE takes the write lock at the start.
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
