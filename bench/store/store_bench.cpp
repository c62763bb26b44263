// Settings writes, activity-log appends (with trimming) and settings reads on
// a real database file, 10,000 calls each; items_per_second is calls/second.
#include "support/bench_data.h"
#include "support/bench_scale.h"
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "store/commands.h"
#include "store/settings.h"

namespace {

const int kCalls = bench::scaled(10000);

// The folder comes first, so the connection is taken after it opens and closes
// before it is removed.
struct Fixture {
  bench::BenchData data;
  std::unique_ptr<store::Db> db = std::make_unique<store::Db>(std::move(*data.connection));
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

// 200 saved chats of 1,000 messages each, listed with their message counts.
void BM_list_chats(benchmark::State& state) {
  Fixture f;
  const int chats = bench::scaled(200);
  {
    std::string messages = "[";
    for (int m = 0; m < 1000; ++m)
      messages += fmt::format(R"({}{{"role":"{}","content":"message {} with a few words"}})",
                              m ? "," : "", m % 2 ? "assistant" : "user", m);
    messages += "]";
    auto conn = f.db->lock();
    (void)conn->exec("BEGIN");
    auto insert = conn->prepare("INSERT INTO chats(id, title, model, messages, created_at, "
                                "updated_at) VALUES (?1, ?2, 'm', ?3, ?4, ?4)");
    for (int i = 0; i < chats; ++i) {
      insert->reset();
      (void)insert->bind_all(fmt::format("chat-{}", i), fmt::format("Chat {}", i), messages,
                             fmt::format("2026-01-01T00:00:{:02}.000Z", i % 60));
      (void)insert->run();
    }
    (void)conn->exec("COMMIT");
  }
  for (auto _ : state) {
    auto list = store::list_chats(*f.db);
    if (!list || list->size() != static_cast<std::size_t>(chats))
      state.SkipWithError("list_chats failed");
    benchmark::DoNotOptimize(list);
  }
}

BENCHMARK(BM_set_setting_value)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_log)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_setting)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_list_chats)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
