// The harness list: eight program searches over PATH and the fallback
// folders, as the harness picker asks for it.
#include <benchmark/benchmark.h>

#include "agent/cli/catalogue.h"

namespace {

void BM_agent_harnesses(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(agent::agent_harnesses());
}

BENCHMARK(BM_agent_harnesses)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
