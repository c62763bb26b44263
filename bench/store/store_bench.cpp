// Settings writes, activity-log appends (with trimming) and settings reads on
// a real database file, 10,000 calls each; items_per_second is calls/second.
#include "shell/tables.h"
#include "support/bench_scale.h"
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include "store/settings.h"

namespace {

const int kCalls = bench::scaled(10000);

class Fixture {
public:
  Fixture() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "corvanthis-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    auto conn = store::open(dir_, shell::table_setups());
    if (!conn) std::abort();
    db = std::make_unique<store::Db>(std::move(*conn));
  }
  ~Fixture() {
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::unique_ptr<store::Db> db;

private:
  std::filesystem::path dir_;
};

const store::Json kValue = store::Json::parse(R"({"model":"local::qwen","enabled":true,"n":3})");

void BM_set_setting_value(benchmark::State& state) {
  Fixture f;
  int i = 0;
  for (auto _ : state) {
    auto done = store::set_setting_value(*f.db, fmt::format("key_{}", i++ % 100), kValue);
    benchmark::DoNotOptimize(done);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_log(benchmark::State& state) {
  Fixture f;
  {
    // Fill the log so every timed append also trims.
    auto conn = f.db->lock();
    (void)conn->exec("BEGIN");
    for (int i = 0; i < store::kActivityRows; ++i)
      (void)store::log_db(conn.conn(), "info", "bench", "warm-up line");
    (void)conn->exec("COMMIT");
  }
  for (auto _ : state)
    store::log(*f.db, "info", "bench", "a line of activity text");
  state.SetItemsProcessed(state.iterations());
}

void BM_setting(benchmark::State& state) {
  Fixture f;
  for (int i = 0; i < 100; ++i)
    (void)store::set_setting_value(*f.db, fmt::format("key_{}", i), kValue);
  int i = 0;
  for (auto _ : state) {
    auto value = store::setting(*f.db, fmt::format("key_{}", i++ % 100));
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_set_setting_value)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_log)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_setting)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
