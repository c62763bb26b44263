// The phone server's peak resident memory while it sends the detail of a
// stored run of 50,000 events: one detail alone, beside 50 at once, in the
// same run of this program. Each case serves from a fresh copy of the
// program (`--serve-details`), which stores the run, lets go of what that
// took and resets its peak (/proc/self/clear_refs); TLS clients in this
// process count each body's bytes and keep none. Counters: peak_MiB (the
// server's peak from the reset), start_MiB (its resident memory when the
// requests begin), seconds, answered (complete 200s) and body_MiB (one body).
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent/registry.h"
#include "core/rt.h"
#include "core/state.h"
#include "remote/remote.h"
#include "runs/store.h"
#include "store/db.h"
#include "support/bench_scale.h"
#include "support/live_process.h"
#include "support/memory.h"
#include "support/test_app.h"
#include "support/tls_client.h"

namespace {

namespace fs = std::filesystem;
using E = types::AgentEvent;

const int kEvents = bench::scaled(50'000);

long peak_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}

// The run "big": a tool call and its result of 300 characters, by turns.
void store_big(state::AppState& app) {
  runs::Op::Whole whole{.config = {.project_path = "/p", .objective = "o"},
                        .summary = {.id = "big",
                                    .objective = "o",
                                    .model = "m",
                                    .project_path = "/p",
                                    .state = "done",
                                    .started_at = runs::now()}};
  for (int i = 0; i < kEvents; ++i) {
    const std::string id = fmt::format("c{}", i / 2);
    E event = i % 2 == 0 ? E{E::ToolCall{.call_id = id,
                                         .name = "read_file",
                                         .args = {{"path", fmt::format("src/f{}.cpp", i)}}}}
                         : E{E::ToolResult{.call_id = id,
                                           .ok = true,
                                           .summary = "read",
                                           .output = std::string(300, 'a' + i % 26)}};
    whole.events.push_back({.seq = i, .record = {.at = runs::now(), .event = std::move(event)}});
  }
  auto db = app.db->lock();
  if (!runs::apply(db.conn(), std::move(whole))) std::abort();
}

// One detail read to its last chunk; its body's bytes on the wire, or -1.
long read_detail(std::uint16_t port, const std::string& token) {
  support::TlsConnection c(port, {.timeout = std::chrono::seconds(120)});
  if (!c.send(fmt::format(
          "GET /api/agents/big HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n\r\n", token)))
    return -1;
  std::string start, tail;
  long bytes = 0;
  while (true) {
    const std::string got = c.read_some(65536);
    if (got.empty()) return -1;
    bytes += static_cast<long>(got.size());
    if (start.size() < 16) start += got.substr(0, 16);
    tail = (tail + got).substr(std::max<std::size_t>(tail.size() + got.size(), 5) - 5);
    if (tail == "0\r\n\r\n") break;
  }
  return start.starts_with("HTTP/1.1 200") ? bytes : -1;
}

// The server alone in this process: prints "port token start_kb" once it
// serves, then "peak_kb" when a line comes on its standard input.
int serve_details() {
  support::TestApp t;
  rt::Runtime runtime;
  state::StateRegistry registry;
  support::TestCert cert;
  t.app.agents = std::make_shared<agent::Registry>();
  registry.manage(std::shared_ptr<state::AppState>(&t.app, [](state::AppState*) {}));
  registry.manage(std::make_shared<remote::State>());
  store_big(t.app);
  auto auth = remote::auth_of(t.app, registry.get<remote::State>());
  const std::string secret(64, 'a');
  auth->begin_pairing(secret, auth->now() + std::chrono::seconds(300));
  auto paired = auth->exchange(boost::asio::ip::make_address("127.0.0.1"), secret, "Pixel");
  if (!paired) return 1;
  auto port =
      remote::serve_loopback({.registry = &registry, .runtime = &runtime}, 0, cert.cert, cert.key);
  if (!port) return 1;
  // Its address is a known phone's, as a paired phone's is.
  if (!support::tls_get(*port, "/api/me", paired->first)) return 1;
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  std::printf("%u %s %ld\n", *port, paired->first.c_str(), bench::resident_kb());
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  std::printf("%ld\n", peak_kb());
  std::fflush(stdout);
  remote::shut_down(registry.get<remote::State>());
  return 0;
}

// `parallel` requests at once against a fresh server copy: of the big run's
// detail, or (`me`) of GET /api/me, the peer that shows what that many TLS
// requests cost the server whatever they ask.
void served(benchmark::State& state, bool me) {
  const int parallel = static_cast<int>(state.range(0));
  for (auto _ : state) {
    support::LiveProcess server({fs::read_symlink("/proc/self/exe").string(), "--serve-details"});
    auto ready = server.next_line(std::chrono::seconds(300));
    std::istringstream fields(ready.value_or(""));
    unsigned port = 0;
    std::string token;
    long start_kb = 0;
    if (!(fields >> port >> token >> start_kb)) {
      state.SkipWithError("the server copy did not start");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    std::atomic<int> answered = 0;
    std::atomic<long> body = 0;
    std::vector<std::thread> clients;
    for (int i = 0; i < parallel; ++i)
      clients.emplace_back([&] {
        const auto at = static_cast<std::uint16_t>(port);
        long bytes = -1;
        if (!me) {
          bytes = read_detail(at, token);
        } else if (auto reply = support::tls_get(at, "/api/me", token);
                   reply && reply->status == 200) {
          bytes = static_cast<long>(reply->body.size());
        }
        if (bytes > 0) {
          ++answered;
          body = bytes;
        }
      });
    for (auto& client : clients)
      client.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    server.write("peak\n");
    auto peak = server.next_line(std::chrono::seconds(30));
    if (!peak) {
      state.SkipWithError("the server copy did not tell its peak");
      return;
    }
    state.counters["peak_MiB"] = static_cast<double>(std::stol(*peak)) / 1024;
    state.counters["start_MiB"] = static_cast<double>(start_kb) / 1024;
    state.counters["seconds"] = seconds;
    state.counters["answered"] = answered.load();
    state.counters["body_MiB"] = static_cast<double>(body.load()) / (1024 * 1024);
  }
}
void BM_Details(benchmark::State& state) {
  served(state, false);
}
void BM_Me(benchmark::State& state) {
  served(state, true);
}
BENCHMARK(BM_Details)
    ->Arg(1)
    ->Arg(50)
    ->ArgNames({"parallel"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Me)
    ->Arg(50)
    ->ArgNames({"parallel"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--serve-details") return serve_details();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
