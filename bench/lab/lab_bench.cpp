// The model arena with six contenders, each streaming 20,000 tokens from a
// loopback local model server, beside `chat_send` of the same six replies in
// turn (the plain chat path), both through the real dispatcher to a channel
// that writes each event as JSON text. Counters: tokens per second, and the
// time from the last byte of each reply on the wire to its "done" event.
// Then a probe run of 50 models whose replies come at once, over a full
// history: the time of the whole run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/dispatcher.h"
#include "core/rt.h"
#include "lab/commands.h"
#include "lab/probe.h"
#include "lab/results.h"
#include "lab/state.h"
#include "ollama/chat_core/commands.h"
#include "support/bench_scale.h"
#include "support/fake_server.h"
#include "support/test_app.h"
#include "support/timed_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using types::Json;

const std::size_t kTokens = bench::scaled<std::size_t>(20'000);
constexpr std::size_t kContenders = 6;

// The window's side of a channel: each event becomes its JSON text; tokens
// are counted and the arrival time of every "done" is kept.
class DoneSink final : public shell::ChannelSink {
public:
  void send(std::uint64_t, const Json& event) override {
    bytes += types::dump(event).size();
    ++events;
    const Json& type = event["type"];
    if (type == "token") {
      tokens.fetch_add(1, std::memory_order_release);
    } else if (type == "done") {
      done_at.push_back(Clock::now());
    }
  }
  bool send_frame(std::uint64_t, std::span<const std::uint8_t>) override { return true; }
  std::size_t events = 0;
  std::size_t bytes = 0;
  std::atomic<std::size_t> tokens = 0;
  std::vector<Clock::time_point> done_at;
};

struct Env {
  support::TestApp t;
  state::StateRegistry registry;
  rt::Runtime runtime;
  shell::Dispatcher dispatcher{registry, runtime, [](std::function<void()> work) { work(); }};

  Env() {
    t.app.lab = std::make_shared<lab::State>();
    registry.manage(std::shared_ptr<state::AppState>(&t.app, [](state::AppState*) {}));
    lab::register_commands(dispatcher);
    ollama::register_chat_commands(dispatcher);
  }
  ~Env() { dispatcher.wait_idle(); }

  bool call(std::string name, Json args, std::shared_ptr<DoneSink> sink) {
    std::promise<bool> answered;
    auto future = answered.get_future();
    dispatcher.dispatch({.name = std::move(name),
                         .args = std::move(args),
                         .channels = std::move(sink),
                         .respond = [&](shell::Answer a) { answered.set_value(a.ok); }});
    return future.get();
  }
};

std::string token_lines() {
  std::string lines;
  for (std::size_t i = 0; i < kTokens; ++i)
    lines += types::dump({{"model", "m"},
                          {"created_at", "2026-01-01T00:00:00Z"},
                          {"message", {{"role", "assistant"}, {"content", fmt::format(" w{}", i)}}},
                          {"done", false}}) +
             "\n";
  return lines;
}

std::string final_line() {
  return types::dump({{"model", "m"},
                      {"done", true},
                      {"eval_count", kTokens},
                      {"eval_duration", 1'000'000'000},
                      {"prompt_eval_count", 5}}) +
         "\n";
}

// Serves the six replies while `run` sends its requests (after the model
// list, when `listed` says the run asks for it first); per reply, the time
// from its last byte to its "done" event.
void six_replies(benchmark::State& state,
                 const std::function<bool(Env&, std::shared_ptr<DoneSink>)>& run,
                 bool listed = false) {
  Env env;
  bench::TimedServer server;
  env.t.set("endpoint", server.url());
  const std::string tokens = token_lines();
  const std::string last = final_line();
  std::vector<double> gaps_us;
  for (auto _ : state) {
    std::vector<Clock::time_point> last_byte;
    auto sink = std::make_shared<DoneSink>();
    std::thread serving([&] {
      if (listed)
        server.serve_one(
            "", [] {}, "{\"models\":[]}\n");
      for (std::size_t i = 0; i < kContenders; ++i) {
        // The last line goes out once every token before it has reached the window.
        auto read_all = [&] {
          const auto limit = Clock::now() + std::chrono::seconds(30);
          while (sink->tokens.load(std::memory_order_acquire) < (i + 1) * kTokens &&
                 Clock::now() < limit)
            std::this_thread::yield();
        };
        last_byte.push_back(server.serve_one(tokens, read_all, last));
      }
    });
    const bool ok = run(env, sink);
    serving.join();
    if (!ok || sink->done_at.size() != kContenders) {
      state.SkipWithError("a reply did not end with done");
      break;
    }
    for (std::size_t i = 0; i < kContenders; ++i)
      gaps_us.push_back(
          std::chrono::duration<double, std::micro>(sink->done_at[i] - last_byte[i]).count());
  }
  if (gaps_us.empty()) return;
  std::sort(gaps_us.begin(), gaps_us.end());
  state.counters["tokens_per_second"] = benchmark::Counter(
      static_cast<double>(kTokens * kContenders), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["last_byte_to_done_median_us"] = gaps_us[gaps_us.size() / 2];
  state.counters["last_byte_to_done_worst_us"] = gaps_us.back();
}

std::vector<std::string> contenders() {
  std::vector<std::string> models;
  for (std::size_t i = 0; i < kContenders; ++i)
    models.push_back(fmt::format("m{}", i));
  return models;
}

void BM_ArenaSixContenders(benchmark::State& state) {
  six_replies(
      state,
      [](Env& env, std::shared_ptr<DoneSink> sink) {
        return env.call("arena_run",
                        {{"runId", "bench"},
                         {"models", contenders()},
                         {"prompt", "count"},
                         {"onEvent", "__CHANNEL__:1"}},
                        std::move(sink));
      },
      true);
}
BENCHMARK(BM_ArenaSixContenders)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChatSendSixInTurn(benchmark::State& state) {
  six_replies(state, [](Env& env, std::shared_ptr<DoneSink> sink) {
    bool ok = true;
    for (const std::string& model : contenders())
      ok = env.call("chat_send",
                    {{"chatId", "bench"},
                     {"model", model},
                     {"messages", Json::parse(R"([{"role":"user","content":"count"}])")},
                     {"options", {{"temperature", 0.7}, {"num_ctx", 8192}, {"think", false}}},
                     {"onEvent", "__CHANNEL__:1"}},
                    sink) &&
           ok;
    return ok;
  });
}
BENCHMARK(BM_ChatSendSixInTurn)->Unit(benchmark::kMillisecond)->UseRealTime();

// 50 local models, both test replies and the details answered at once, the
// history already at its limit.
void BM_ProbeFiftyModels(benchmark::State& state) {
  Env env;
  support::FakeOllama server;
  env.t.set("endpoint", server.url());
  server.on("POST", "/api/chat",
            support::Reply::json(Json::parse(R"({"message":{"role":"assistant","content":"",
    "tool_calls":[{"function":{"name":"read_file","arguments":{"path":"notes.txt"}}}]},
    "done":true,"prompt_eval_count":20,"eval_count":120,"eval_duration":3000000000,
    "load_duration":500000000,"prompt_eval_duration":250000000})")));
  server.show({{"model_info", {{"llama.context_length", 8192}}}});
  const auto full = lab::probe::make_result("native", 40, 0.75, 8192);
  Json history = Json::array();
  for (std::size_t i = 0; i < lab::kHistoryLimit; ++i)
    history.push_back(to_json(lab::HistoryEntry{.model = fmt::format("old{}", i), .result = full}));
  env.t.set("lab_history", history);
  std::vector<std::string> models;
  for (int i = 0; i < 50; ++i)
    models.push_back(fmt::format("model-{}", i));
  for (auto _ : state) {
    auto sink = std::make_shared<DoneSink>();
    if (!env.call("lab_run", {{"runId", "bench"}, {"models", models}, {"onEvent", "__CHANNEL__:1"}},
                  sink) ||
        sink->events != 101) {
      state.SkipWithError("the run did not report every model");
      break;
    }
  }
  state.counters["models"] = static_cast<double>(models.size());
}
BENCHMARK(BM_ProbeFiftyModels)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

BENCHMARK_MAIN();
