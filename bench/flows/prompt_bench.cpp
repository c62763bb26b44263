// A prompt node's reply from a loopback local model server, streamed in
// lines of 64 KiB and of 1 KiB: one line, 8 MiB and 40 MB, each beside curl
// reading the same reply from the same server in the same run. The node's
// cost is its time above the one-line reply's; 40 MB should take five times
// 8 MiB's.
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/rt.h"
#include "core/state.h"
#include "flows/host.h"
#include "flows/runner/exec.h"
#include "support/bench_scale.h"
#include "support/fake_server.h"
#include "support/process.h"
#include "support/test_app.h"

namespace {

using types::Json;

// The reply: `bytes` of text in lines of `line` bytes, then the closing line.
support::Reply reply_of(std::size_t bytes, std::size_t line) {
  std::vector<Json> lines;
  const std::string piece(line, 'a');
  for (std::size_t sent = 0; sent < bytes; sent += line)
    lines.push_back(
        {{"message",
          {{"role", "assistant"}, {"content", piece.substr(0, std::min(line, bytes - sent))}}},
         {"done", false}});
  lines.push_back({{"message", {{"role", "assistant"}, {"content", ""}}},
                   {"done", true},
                   {"prompt_eval_count", 1},
                   {"eval_count", 1}});
  return support::Reply::ndjson(lines);
}

struct Server {
  support::TestApp t;
  state::StateRegistry registry;
  rt::Runtime runtime;
  support::FakeOllama server;

  Server(std::size_t bytes, std::size_t line) {
    registry.manage(std::shared_ptr<state::AppState>(&t.app, [](state::AppState*) {}));
    t.set("endpoint", server.url());
    server.on("POST", "/api/chat", reply_of(bytes, line));
  }
};

std::size_t scaled(std::int64_t bytes) {
  return bytes <= 1 ? 1 : bench::scaled<std::size_t>(static_cast<std::size_t>(bytes));
}

// The node: its reply streamed, shown as it grows, trimmed into its result.
void BM_PromptNode(benchmark::State& state) {
  const std::size_t bytes = scaled(state.range(0));
  const auto line = static_cast<std::size_t>(state.range(1));
  Server s(bytes, line);
  flows::runner::RunEnv env{
      .run_id = "bench-run",
      .host = std::make_shared<flows::host::AppHost>(
          s.registry, s.runtime, flows::host::HostOptions{.run_id = "bench-run"}),
      .decisions = nullptr,
      .cancel = {},
      .sink = std::make_shared<const flows::runner::EventSink>([](const Json&) {})};
  const flows::model::FlowNode node{.id = "p",
                                    .kind = flows::model::NodeKind::Prompt,
                                    .config = {{"model", "bench:1b"}, {"template", "Say it"}}};
  for (auto _ : state) {
    auto result = flows::runner::exec(env, node, "", {});
    if (!result || result->text.size() != bytes) {
      state.SkipWithError(result ? "the reply came back cut" : result.error().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The peer: curl reads the same reply to /dev/null.
void BM_CurlReply(benchmark::State& state) {
  const std::size_t bytes = scaled(state.range(0));
  const auto line = static_cast<std::size_t>(state.range(1));
  Server s(bytes, line);
  for (auto _ : state) {
    auto r = support::run_process({"/usr/bin/curl", "-s", "-o", "/dev/null", "-X", "POST", "-d",
                                   "{}", s.server.url() + "/api/chat"});
    if (r.exit_code != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void shapes(benchmark::internal::Benchmark* b) {
  for (const std::int64_t line : {65'536, 1'024})
    for (const std::int64_t bytes : {1, 8 << 20, 40'000'000})
      b->Args({bytes, line});
  b->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
}
BENCHMARK(BM_PromptNode)->Apply(shapes);
BENCHMARK(BM_CurlReply)->Apply(shapes);

} // namespace

BENCHMARK_MAIN();
