// A large flow (2,000 nodes, 4,000 wires) read strictly and pruned,
// validated, and written compact, beside the plain nlohmann parse and dump of
// the same bytes; and the autosave round trip (atomic write with fsync, then
// read) on a real file.
#include "support/bench_scale.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "flows/files.h"
#include "flows/model.h"

namespace {

using flows::model::Flow;
using flows::model::NodeKind;

// Set once at program start, so the flow, its text and the byte rates all follow one size. Two
// wires enter each node but the first, which makes 3,998 wires for 2,000 nodes.
const std::size_t kNodes = bench::scaled<std::size_t>(2'000);

// Nodes lie on a grid five wide, filled row by row: node 7 has column 2 and row 1, so x is 620 and
// y is 330. Node 0 is the single Start node, and the others take their kind from the index modulo
// 5. Wires lead from a lower index to a higher one, so the flow has no cycle.
Flow make_flow() {
  Flow flow{.name = "Benchmark flow"};
  constexpr NodeKind kKinds[] = {NodeKind::Prompt, NodeKind::Agent, NodeKind::Merge,
                                 NodeKind::Shell, NodeKind::Gate};
  for (std::size_t i = 0; i < kNodes; ++i) {
    flows::model::FlowNode node{.id = fmt::format("node-{}", i),
                                .kind = i == 0 ? NodeKind::Start : kKinds[i % 5],
                                .x = 40.0 + 290.0 * static_cast<double>(i % 5),
                                .y = 160.0 + 170.0 * static_cast<double>(i / 5)};
    node.config["title"] = fmt::format("Step {}", i);
    node.config["template"] = "Work on this carefully and say what changed:\n\n{{input}}";
    flow.nodes.push_back(std::move(node));
  }
  // Two wires into every node but the first, from earlier nodes.
  for (std::size_t i = 1; i < kNodes; ++i)
    for (std::size_t from : {i - 1, (i * 7919) % i})
      flow.edges.push_back({.id = fmt::format("e{}", flow.edges.size() + 1),
                            .from = fmt::format("node-{}", from),
                            .from_port = "out",
                            .to = fmt::format("node-{}", i)});
  return flow;
}

// Built on the first call and then shared, so the benchmarks work on one and the same flow.
const Flow& flow() {
  static const Flow value = make_flow();
  return value;
}

// Input for both readers and the size behind the byte rates; it comes from the same writer that
// BM_WriteCompact times.
const std::string& text() {
  static const std::string value = flows::model::write_compact(flow());
  return value;
}

// Call it after the timing loop, when the iteration count is final.
void bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(text().size() * state.iterations()));
}

void BM_ReadAndPrune(benchmark::State& state) {
  for (auto _ : state) {
    auto read = flows::model::read_text(text());
    if (!read) state.SkipWithError(read.error().c_str());
    // A fresh flow is read in each iteration, so pruning starts from the full wire list each time.
    flows::model::prune_edges(*read);
    benchmark::DoNotOptimize(read);
  }
  bytes(state);
}

void BM_PlainNlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text());
    benchmark::DoNotOptimize(value);
  }
  bytes(state);
}

void BM_WriteCompact(benchmark::State& state) {
  for (auto _ : state) {
    auto written = flows::model::write_compact(flow());
    benchmark::DoNotOptimize(written);
  }
  bytes(state);
}

void BM_PlainNlohmannDump(benchmark::State& state) {
  // Parsed outside the loop, so the dump alone is timed.
  const auto value = nlohmann::json::parse(text());
  for (auto _ : state) {
    auto written = value.dump();
    benchmark::DoNotOptimize(written);
  }
  bytes(state);
}

void BM_Validate(benchmark::State& state) {
  for (auto _ : state) {
    auto order = flows::model::validate(flow());
    if (!order) state.SkipWithError(order.error().c_str());
    benchmark::DoNotOptimize(order);
  }
}

void BM_AutosaveRoundTrip(benchmark::State& state) {
  namespace fs = std::filesystem;
  // mkdtemp writes the final name over the six X characters, so the string must be mutable and end
  // with them.
  std::string folder = (fs::temp_directory_path() / "corvanthis-flow-bench-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  // Nothing here makes the "flows" subfolder; that is left to the write.
  const fs::path target = fs::path(folder) / "flows" / "current.json";
  for (auto _ : state) {
    if (auto written = flows::files::write_atomic(target, flows::model::write_compact(flow()));
        !written)
      state.SkipWithError(written.error().c_str());
    auto read = flows::files::read_flow(target);
    if (!read) state.SkipWithError(read.error().c_str());
    benchmark::DoNotOptimize(read);
  }
  // The error_code overload keeps a failed cleanup from throwing.
  std::error_code ec;
  fs::remove_all(folder, ec);
  // A round trip counts the text once, although it is both written and read.
  bytes(state);
}

BENCHMARK(BM_ReadAndPrune)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainNlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainNlohmannDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Validate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AutosaveRoundTrip)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
