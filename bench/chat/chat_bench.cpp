// 100,000 tokens of one reply through the streaming chat path to a channel
// that writes each event as JSON text, from the fake local server (one line
// per chunk) and the fake provider (its events cut into 24-byte chunks).
// Counters: tokens per second; the peak resident memory gained while the
// reply streamed (flat: it does not grow with the reply); and, on a loopback
// server of its own, the time from the first body byte written to the first
// event received. The *TransportOnly runs read the same replies with the bare
// HTTP client: the ceiling that the fake servers set on this machine.
#include "support/bench_scale.h"
#include "support/memory.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/dispatcher.h"
#include "ollama/chat_core/chat_core.h"
#include "support/fake_server.h"
#include "support/test_app.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using types::Json;

const std::size_t kTokens = bench::scaled<std::size_t>(100'000);

using bench::resident_kb;

// The window's side of a channel: each event becomes its JSON text.
class TextSink final : public shell::ChannelSink {
public:
  void send(std::uint64_t, const Json& event) override {
    bytes += types::dump(event).size();
    // The fake server holds its whole reply; by the first event it is in memory.
    if (events++ == 0) start_kb = resident_kb();
    if (events % 4096 == 0) peak_kb = std::max(peak_kb, resident_kb());
  }
  bool send_frame(std::uint64_t, std::span<const std::uint8_t>) override { return true; }
  std::size_t events = 0;
  std::size_t bytes = 0;
  long start_kb = 0;
  long peak_kb = 0;
};

struct Bench {
  support::TestApp t;
  std::vector<types::ChatMessage> messages = {{.role = "user", .content = "count"}};

  // Streams one reply; the peak memory less the memory at the first event.
  void stream(benchmark::State& state, const std::string& model) {
    long growth = 0;
    for (auto _ : state) {
      auto sink = std::make_shared<TextSink>();
      shell::Channel channel(sink, 1);
      ollama::chat_core_as(t.app, "chat", "bench", model, messages, {},
                           [&](const types::ChatEvent& e) { channel.send(types::to_json(e)); });
      if (sink->events != kTokens + 1) state.SkipWithError("events were lost");
      growth = std::max(growth, std::max(sink->peak_kb, sink->start_kb) - sink->start_kb);
    }
    state.counters["tokens_per_second"] =
        benchmark::Counter(kTokens, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["rss_growth_kb"] = static_cast<double>(growth);
  }
};

std::vector<Json> local_lines() {
  std::vector<Json> lines;
  lines.reserve(kTokens + 1);
  for (std::size_t i = 0; i < kTokens; ++i)
    lines.push_back({{"model", "m"},
                     {"created_at", "2026-01-01T00:00:00Z"},
                     {"message", {{"role", "assistant"}, {"content", fmt::format(" w{}", i)}}},
                     {"done", false}});
  lines.push_back({{"model", "m"},
                   {"done", true},
                   {"eval_count", kTokens},
                   {"eval_duration", 1'000'000'000},
                   {"prompt_eval_count", 5}});
  return lines;
}

void BM_LocalStream(benchmark::State& state) {
  Bench bench;
  support::FakeOllama server;
  bench.t.set("endpoint", server.url());
  server.chat(local_lines());
  bench.stream(state, "m");
}
BENCHMARK(BM_LocalStream)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<Json> cloud_events() {
  std::vector<Json> events;
  events.reserve(kTokens + 1);
  for (std::size_t i = 0; i < kTokens; ++i)
    events.push_back({{"id", "c"},
                      {"object", "chat.completion.chunk"},
                      {"choices", Json::array({{{"index", 0},
                                                {"delta", {{"content", fmt::format(" w{}", i)}}},
                                                {"finish_reason", nullptr}}})}});
  events.push_back({{"choices", Json::array()}, {"usage", {{"prompt_tokens", 5}}}});
  return events;
}

void BM_CloudStream(benchmark::State& state) {
  Bench bench;
  support::FakeOpenAi server("/v1");
  bench.t.set("providers", Json::array({{{"id", "p"},
                                         {"name", "P"},
                                         {"preset", "custom"},
                                         {"base_url", server.base_url()},
                                         {"enabled", true}}}));
  server.on("POST", "/v1/chat/completions", support::Reply::sse(cloud_events()).split(24));
  bench.stream(state, "p::m");
}
BENCHMARK(BM_CloudStream)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same replies read by the bare HTTP client, for the ceiling of the fakes.
void transport(benchmark::State& state, const std::string& url) {
  net::Client client;
  for (auto _ : state) {
    std::size_t bytes = 0;
    auto reply = client.send({.method = net::Method::Post,
                              .url = url,
                              .body = "{}",
                              .on_head = [](const net::Head&) { return true; },
                              .on_body =
                                  [&](std::string_view chunk) {
                                    bytes += chunk.size();
                                    return true;
                                  }});
    if (!reply) state.SkipWithError("transport failed");
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["tokens_per_second"] =
      benchmark::Counter(kTokens, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_LocalTransportOnly(benchmark::State& state) {
  support::FakeOllama server;
  server.chat(local_lines());
  transport(state, server.url() + "/api/chat");
}
BENCHMARK(BM_LocalTransportOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CloudTransportOnly(benchmark::State& state) {
  support::FakeOpenAi server("/v1");
  server.on("POST", "/v1/chat/completions", support::Reply::sse(cloud_events()).split(24));
  transport(state, server.base_url() + "/chat/completions");
}
BENCHMARK(BM_CloudTransportOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// A one-connection HTTP server that answers with a head, waits, notes the
// time, then writes the first line of a chunked body, then the final line.
class TimedServer {
public:
  TimedServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("no loopback listener");
    port_ = ntohs(address.sin_port);
  }
  ~TimedServer() { close(listener_); }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

  // Serves one request; `first_byte` is set just before the body's first write.
  void serve_one(std::atomic<Clock::rep>& first_byte) {
    int connection = accept(listener_, nullptr, nullptr);
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    // The body (its length is in the head) may still be arriving; it is not needed.
    write_all(connection, "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\n"
                          "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    std::this_thread::sleep_for(20ms);
    first_byte = Clock::now().time_since_epoch().count();
    write_all(connection, chunk(R"({"message":{"content":"first"},"done":false})"
                                "\n"));
    write_all(connection, chunk(R"({"done":true,"eval_count":1,"eval_duration":1})"
                                "\n"));
    write_all(connection, "0\r\n\r\n");
    close(connection);
  }

private:
  static std::string chunk(std::string_view data) {
    return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
  }
  static void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = write(fd, data.data(), data.size());
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  int listener_ = -1;
  int port_ = 0;
};

void BM_FirstEventAfterFirstByte(benchmark::State& state) {
  Bench bench;
  TimedServer server;
  bench.t.set("endpoint", server.url());
  std::vector<double> samples;
  for (auto _ : state) {
    std::atomic<Clock::rep> first_byte{0};
    std::thread serving([&] { server.serve_one(first_byte); });
    Clock::rep first_event = 0;
    ollama::chat_core_as(bench.t.app, "chat", "bench", "m", bench.messages, {},
                         [&](const types::ChatEvent&) {
                           if (!first_event) first_event = Clock::now().time_since_epoch().count();
                         });
    serving.join();
    const double us =
        std::chrono::duration<double, std::micro>(Clock::duration(first_event - first_byte.load()))
            .count();
    samples.push_back(us);
  }
  std::sort(samples.begin(), samples.end());
  state.counters["first_event_median_us"] = samples[samples.size() / 2];
  state.counters["first_event_worst_us"] = samples.back();
}
BENCHMARK(BM_FirstEventAfterFirstByte)->Iterations(50)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
