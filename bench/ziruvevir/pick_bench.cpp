// Automatic model choice with 200 cloud models, 20 local models and 100
// stored evaluation runs, the providers' lists already cached. Each pick
// builds its inventory afresh (settings, the local server's list over
// loopback, prices and runs), as every entry point does.
#include "support/bench_scale.h"
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "ollama/endpoint.h"
#include "providers/configs.h"
#include "providers/lists/models.h"
#include "support/eval_runs.h"
#include "support/fake_server.h"
#include "support/test_app.h"
#include "ziruvevir/entry.h"

namespace {

using types::Json;
using ziruvevir::Mode;
using ziruvevir::TaskKind;

// Times a whole automatic model choice and, separately, two of its parts. World sets up the fake
// servers, settings, prices and evaluation runs once, and world() shares it among the benchmarks.
// BM_PickWithInventory fills the provider cache and then builds an inventory for each pick,
// BM_LocalServerList times the local list alone, and BM_Decision reuses one inventory so that only
// pick_mode is measured.
constexpr Mode kModes[] = {Mode::Local, Mode::Economy, Mode::Best, Mode::Free, Mode::Manual};
constexpr TaskKind kKinds[] = {TaskKind::Chat, TaskKind::Agent, TaskKind::Draft};

// The fake servers live beside the app that is pointed at them, so their addresses stay valid as
// long as the settings that hold them.
struct World {
  support::TestApp t;
  support::FakeOllama ollama;
  support::FakeOpenAi cloud;

  World() {
    Json local = Json::array();
    Json lab = Json::object();
    for (int i = 0; i < 20; ++i) {
      std::string name = fmt::format("model{}:{}b", i, i + 1);
      local.push_back({{"name", name}, {"size", 1}, {"modified_at", ""}});
      // Only the ten even-numbered local models get lab results, and these alternate: model2:3b
      // has native tool calls, grade A and 12 tokens per second, while model4:5b has text tool
      // calls and grade C. The odd ones stay untested.
      if (i % 2 == 0)
        lab[name] = {{"tool_call", i % 4 ? "native" : "text"},
                     {"tokens_per_second", 10.0 + i},
                     {"first_token", 0.1},
                     {"context", 8192},
                     {"tested", "2026-01-01T00:00:00Z"},
                     {"grade", i % 4 ? "A" : "C"}};
    }
    ollama.tags(local);
    Json models = Json::array();
    Json prices = Json::object();
    for (int i = 0; i < 200; ++i) {
      // Every fifth id ends in ":free", 40 of the 200. Context lengths cycle through 16 steps from
      // 8,192 to 131,072.
      std::string id = fmt::format("vendor/m{}{}", i, i % 5 == 0 ? ":free" : "");
      models.push_back({{"id", id},
                        {"context_length", 8192 * (1 + i % 16)},
                        {"supported_parameters", {"tools"}},
                        {"pricing", {{"prompt", "0.000001"}, {"completion", "0.000002"}}}});
      // Every third model also gets a price setting, 67 in all. The key is the id of the provider
      // saved below, "::" and the full model id, as in or::vendor/m15:free with 1.5 and 3.0.
      if (i % 3 == 0) prices["or::" + id] = {{"input", 0.1 * i}, {"output", 0.2 * i}};
    }
    cloud.on("GET", "/models", support::Reply::json({{"data", models}}));
    t.set("endpoint", ollama.url());
    t.set("lab_results", lab);
    t.set("usage_prices", prices);
    (void)providers::save_provider(t.app,
                                   {.id = "or",
                                    .name = "OR",
                                    .preset = "openrouter",
                                    .base_url = cloud.base_url(),
                                    .enabled = true},
                                   "sk-bench");
    auto db = t.app.db->lock();
    // Run i has six durations spaced i apart: run 10 goes from 1000 to 1050, while run 0 has six
    // equal ones. The seconds wrap at 60, so run 0 and run 60 carry the same time.
    for (int i = 0; i < 100; ++i) {
      std::vector<std::uint64_t> durations;
      for (int k = 0; k < 6; ++k)
        durations.push_back(static_cast<std::uint64_t>(1000 + k * i));
      auto run = support::eval_run(fmt::format("run{}", i), fmt::format("or::vendor/m{}", i * 2),
                                   "done", durations);
      (void)support::insert_eval_run(db.conn(), fmt::format("2026-01-01T00:00:{:02}Z", i % 60),
                                     run);
    }
  }
};

World& world() {
  static World w;
  return w;
}

void BM_PickWithInventory(benchmark::State& state) {
  auto& w = world();
  (void)providers::list_all_models_core(w.t.app); // fills the cache
  // One counter drives both tables. As 3 and 5 share no factor, 15 iterations cover each pair of
  // kind and mode once; i = 7 gives Agent with Best.
  std::size_t i = 0;
  for (auto _ : state) {
    auto inv = ziruvevir::inventory(w.t.app);
    auto pick = ziruvevir::pick_mode(kKinds[i % 3], kModes[i % 5], inv);
    benchmark::DoNotOptimize(pick);
    ++i;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PickWithInventory)->Iterations(bench::scaled(1000))->Unit(benchmark::kMillisecond);

// The part of each pick spent asking the local model server over loopback.
void BM_LocalServerList(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state)
    benchmark::DoNotOptimize(ollama::list_models_core(w.t.app));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_LocalServerList)->Unit(benchmark::kMillisecond);

void BM_Decision(benchmark::State& state) {
  auto& w = world();
  // Built once before the loop, which keeps the settings, network and database work out of the
  // measurement.
  auto inv = ziruvevir::inventory(w.t.app);
  std::size_t i = 0;
  for (auto _ : state) {
    auto pick = ziruvevir::pick_mode(kKinds[i % 3], kModes[i % 5], inv);
    benchmark::DoNotOptimize(pick);
    ++i;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Decision)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
