// 100,000 tokens of one reply through the streaming chat path to a channel
// that writes each event as JSON text, from the fake local server (one line
// per chunk) and the fake provider (its events cut into 24-byte chunks).
// Counters: tokens per second; the peak resident memory gained while the
// reply streamed (flat: it does not grow with the reply); and, on a loopback
// server of its own, the time from the first body byte written to the first
// event received. The *TransportOnly runs read the same replies with the bare
// HTTP client: the ceiling that the fake servers set on this machine. The
// *FastServer runs stream the cloud reply from a loopback server of our own
// that is no such ceiling.
#include "support/bench_scale.h"
#include "support/memory.h"
#include "support/timed_server.h"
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

// Answers every request with one prepared server-sent-events body, written in
// 64 KiB chunks as fast as the connection takes them.
class FastSseServer : public bench::Loopback {
public:
  explicit FastSseServer(std::string body) : body_(std::move(body)) {
    thread_ = std::thread([this] {
      for (int connection; (connection = accept_request()) >= 0; close(connection)) {
        write_all(connection, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                              "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
        for (std::size_t at = 0; at < body_.size(); at += 65536)
          write_all(connection, chunk(std::string_view(body_).substr(at, 65536)));
        write_all(connection, "0\r\n\r\n");
      }
    });
  }
  ~FastSseServer() {
    stop();
    thread_.join();
  }

private:
  std::string body_;
  std::thread thread_;
};

std::string sse_body(const std::vector<Json>& events) {
  std::string body;
  for (const Json& e : events)
    body += "data: " + types::dump(e) + "\n\n";
  return body + "data: [DONE]\n\n";
}

// The cloud stream against a server that is not the ceiling, and the bare
// client on the same server: the engine's rate beside its transport's.
void BM_CloudStreamFastServer(benchmark::State& state) {
  Bench bench;
  FastSseServer server(sse_body(cloud_events()));
  bench.t.set("providers", Json::array({{{"id", "p"},
                                         {"name", "P"},
                                         {"preset", "custom"},
                                         {"base_url", server.url() + "/v1"},
                                         {"enabled", true}}}));
  bench.stream(state, "p::m");
}
BENCHMARK(BM_CloudStreamFastServer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CloudTransportFastServer(benchmark::State& state) {
  FastSseServer server(sse_body(cloud_events()));
  transport(state, server.url() + "/v1/chat/completions");
}
BENCHMARK(BM_CloudTransportFastServer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FirstEventAfterFirstByte(benchmark::State& state) {
  Bench bench;
  bench::TimedServer server;
  bench.t.set("endpoint", server.url());
  std::vector<double> samples;
  for (auto _ : state) {
    std::atomic<Clock::rep> first_byte{0};
    std::thread serving([&] {
      const auto marked = server.serve_one(
          "", [] { std::this_thread::sleep_for(20ms); },
          R"({"message":{"content":"first"},"done":false})"
          "\n"
          R"({"done":true,"eval_count":1,"eval_duration":1})"
          "\n");
      first_byte = marked.time_since_epoch().count();
    });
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
