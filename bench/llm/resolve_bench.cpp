// Resolution of cloud model references against 20 configured providers, over
// a real settings database and an in-memory secret store. Reports calls per
// second and how often the vault item was read (at most once per process).
#include "shell/tables.h"
#include "support/bench_scale.h"
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "llm/route/resolve.h"
#include "net/http.h"
#include "secrets/memory_backend.h"
#include "secrets/vault.h"
#include "store/db.h"
#include "store/settings.h"
#include "types/json.h"

namespace {

constexpr int kProviders = 20;
const int kCalls = bench::scaled(10000);

// Keeps its own pointer to the secret store after handing it to the vault code, so that the
// benchmark can ask it for its read count.
struct Setup {
  std::filesystem::path dir;
  std::shared_ptr<secrets::MemoryBackend> keychain = std::make_shared<secrets::MemoryBackend>();
  state::AppState app;

  Setup() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "corvanthis-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    auto connection = store::open(dir, shell::table_setups());
    if (!connection) throw std::runtime_error(connection.error());
    app.db = std::make_shared<store::Db>(std::move(*connection));
    app.http = std::make_shared<net::Client>();

    types::Json list = types::Json::array();
    types::Json vault = types::Json::object();
    for (int i = 0; i < kProviders; ++i) {
      // The ids run from p0 to p19; even ones use the openai preset and odd ones openrouter.
      list.push_back({{"id", fmt::format("p{}", i)},
                      {"name", fmt::format("Provider {}", i)},
                      {"preset", i % 2 ? "openrouter" : "openai"},
                      {"base_url", fmt::format("https://api{}.example.com/v1", i)},
                      {"enabled", true},
                      {"extra_headers", {{"X-Team", "bench"}}}});
      // The key carries the provider id, so p7 is stored under "provider:p7". All 20 keys go into
      // one JSON item, which is why a single read can serve every provider.
      vault[fmt::format("provider:p{}", i)] = fmt::format("sk-bench-{}", i);
    }
    if (!store::set_setting_value(*app.db, "providers", list))
      throw std::runtime_error("could not store providers");
    keychain->set_item("secrets-v1", vault.dump());
    // The item is stored and the backend installed before the first resolve, which needs both.
    secrets::use_backend(keychain);
  }
  ~Setup() {
    // With an error_code a failed removal is ignored and cannot throw from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_Resolve(benchmark::State& state) {
  // Google Benchmark may call this function several times while it settles on an iteration count.
  // The static keeps one setup for all those calls, so the read count below covers the whole
  // process.
  static Setup setup;
  // Built ahead so that formatting is not timed; entry 7 is "p7::model-7".
  std::string refs[kProviders];
  for (int i = 0; i < kProviders; ++i)
    refs[i] = fmt::format("p{}::model-{}", i, i);
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      // The modulo walks through the 20 providers in turn, so consecutive calls never ask for the
      // same one.
      auto backend = llm::resolve(setup.app, refs[i % kProviders]);
      if (!backend) state.SkipWithError(backend.error().c_str());
      benchmark::DoNotOptimize(backend);
    }
  }
  // One iteration makes kCalls resolutions, so both rates multiply by it.
  state.SetItemsProcessed(state.iterations() * kCalls);
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kCalls),
                                                 benchmark::Counter::kIsRate);
  state.counters["vault_reads"] = setup.keychain->reads();
  // A second read turns the run into an error, which makes this benchmark a check as well as a
  // measurement.
  if (setup.keychain->reads() > 1) state.SkipWithError("the vault was read more than once");
}
BENCHMARK(BM_Resolve)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
