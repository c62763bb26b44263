// The phone's chat and ship-sheet routes over TLS on loopback, each beside
// the window's command doing the same work in the same run.
//
// `Chat/*`: 100,000 tokens of one reply from the fake local model server,
// through POST /api/chat (read by a TLS client) and through the `chat_send`
// command's channel. Counter: tokens_per_second.
// `ChatDelay/*`: 2,000 tokens written 200 µs apart by a loopback server of
// our own, each line noted just before it is written; the time until the
// event arrives, through either path (p50_us, p99_us). The phone's delay
// less the channel's is what the phone path adds after the engine's event.
// `ShipInfo/*`: GET /api/ship/info beside the `ship_info` command on the
// same run of a repository of 5,000 files with 1,000 changed.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent/registry.h"
#include "core/dispatcher.h"
#include "core/rt.h"
#include "core/state.h"
#include "ollama/chat_core/commands.h"
#include "remote/remote.h"
#include "ship/commands/commands.h"
#include "store/commands.h"
#include "support/bench_scale.h"
#include "support/fake_server.h"
#include "support/git_bench_repo.h"
#include "support/stored_run.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "support/timed_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using types::Json;

// Both counts go through `bench::scaled`, so code that sizes a vector or checks a total must use
// these names, not the written numbers.
const std::size_t kTokens = bench::scaled<std::size_t>(100'000);
const std::size_t kPaced = bench::scaled<std::size_t>(2'000);
constexpr auto kSpacing = 200us;

// The application with its commands and the phone server on loopback, one
// device paired.
struct World {
  // Members are destroyed in reverse order, so the dispatcher goes before the executor, runtime
  // and registry it was given, and the registry goes before `t`, whose `app` it only points to.
  support::TestApp t;
  rt::Runtime runtime;
  rt::SerialExecutor serial{"bench-serial"};
  state::StateRegistry registry;
  // The lambda captures `this` to reach `serial`, so a World has to stay at the address where it
  // was built.
  shell::Dispatcher dispatcher{
      registry, runtime, [this](std::function<void()> work) { serial.post(std::move(work)); }};
  support::TempDir certs{"corvanthis-bench-cert"};
  std::string token;
  std::uint16_t port = 0;

  World() {
    const auto cert = (certs / "c.crt").string(), key = (certs / "c.key").string();
    // A self-signed certificate is made anew for each World. The command's error text is thrown
    // away, so a failure shows only in the exit status.
    if (std::system(fmt::format("openssl req -x509 -newkey ec -pkeyopt "
                                "ec_paramgen_curve:prime256v1 -nodes -keyout {} -out {} -days 2 "
                                "-subj /CN=127.0.0.1 2>/dev/null",
                                key, cert)
                        .c_str()) != 0)
      throw std::runtime_error("openssl req failed");
    t.app.agents = std::make_shared<agent::Registry>();
    // `app` is a member of `t`, so the shared pointer gets a deleter that does nothing; the
    // default one would delete memory that `t` still owns.
    registry.manage(std::shared_ptr<state::AppState>(&t.app, [](state::AppState*) {}));
    registry.manage(std::make_shared<remote::State>());
    ollama::register_chat_commands(dispatcher);
    ship::register_commands(dispatcher);
    auto auth = remote::auth_of(t.app, registry.get<remote::State>());
    const std::string secret(64, 'a');
    // Pairing takes two steps in this order: the secret is announced with an expiry 300 seconds
    // ahead on auth's own clock, then `exchange` presents the same secret and yields the device's
    // token.
    auth->begin_pairing(secret, auth->now() + std::chrono::seconds(300));
    auto paired = auth->exchange(boost::asio::ip::make_address("100.64.0.1"), secret, "Pixel");
    if (!paired) throw std::runtime_error(paired.error().text());
    token = paired->first;
    // Port 0 asks the system for a free port; the one really bound comes back and is what
    // `client()` connects to.
    auto served =
        remote::serve_loopback({.registry = &registry, .runtime = &runtime}, 0, cert, key);
    if (!served) throw std::runtime_error(served.error());
    port = *served;
  }
  // This body runs before any member is destroyed, so the phone server is shut down and the
  // dispatcher drained while the registry and runtime still exist.
  ~World() {
    remote::shut_down(registry.get<remote::State>());
    dispatcher.wait_idle();
  }

  std::unique_ptr<httplib::SSLClient> client() const {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
    // The certificate is self-signed, so verification against the system's authorities would
    // refuse every connection.
    c->enable_server_certificate_verification(false);
    c->set_keep_alive(true);
    c->set_read_timeout(120, 0);
    return c;
  }

  // One chat through POST /api/chat; `on_event` gets each event's data.
  void phone_chat(const std::function<void(std::string_view)>& on_event) {
    // A new client for each chat means that the phone's time includes one TCP connection and TLS
    // handshake per iteration.
    auto c = client();
    httplib::Request request;
    request.method = "POST";
    request.path = "/api/chat";
    request.headers = {{"Authorization", "Bearer " + token}};
    request.set_header("Content-Type", "application/json");
    request.body = R"({"chat_id":"bench","model":"m","messages":[{"role":"user","content":"go"}]})";
    std::string pending;
    // Network reads do not respect event boundaries: one call may bring half an event or many.
    // `pending` carries the unfinished tail over to the next call.
    request.content_receiver = [&](const char* data, std::size_t size, std::uint64_t,
                                   std::uint64_t) {
      pending.append(data, size);
      std::size_t at = 0;
      // With `pending` holding "data: a\n\ndata: b", the first blank line is found at 7, the event
      // is the one character at 6, and `at` moves to 9. No further blank line is found, so "data:
      // b" waits for more input.
      for (std::size_t end; (end = pending.find("\n\n", at)) != std::string::npos; at = end + 2)
        if (pending.compare(at, 6, "data: ") == 0)
          on_event(std::string_view(pending).substr(at + 6, end - at - 6));
      // Consumed text is erased once after the loop, not once per event, so the tail is moved only
      // once per read. The views given to `on_event` point into `pending` and are valid only
      // during that call.
      pending.erase(0, at);
      // Returning false would make httplib abandon the response.
      return true;
    };
    auto result = c->send(request);
    // `result` is empty when the connection itself failed, so it is tested before the status is
    // read.
    if (!result || result->status != 200) throw std::runtime_error("the phone's chat failed");
  }

  // One chat through the `chat_send` command; `on_event` gets each event.
  void channel_chat(const std::function<void(const Json&)>& on_event) {
    // Holds a reference to the caller's function, not a copy, so that function must outlive the
    // last `send`.
    class Sink final : public shell::ChannelSink {
    public:
      explicit Sink(const std::function<void(const Json&)>& f) : f_(f) {}
      void send(std::uint64_t, const Json& event) override { f_(event); }
      // Binary frames are accepted and dropped; they never reach `on_event` and so are not counted
      // as events.
      bool send_frame(std::uint64_t, std::span<const std::uint8_t>) override { return true; }

    private:
      const std::function<void(const Json&)>& f_;
    };
    // The promise turns the asynchronous command into a blocking call. `respond` captures it by
    // reference and may run only once, as a second `set_value` would throw.
    std::promise<void> answered;
    dispatcher.dispatch({.name = "chat_send",
                         .args = {{"chatId", "bench"},
                                  {"model", "m"},
                                  {"messages", Json::parse(R"([{"role":"user","content":"go"}])")},
                                  {"options", Json::object()},
                                  {"onEvent", "__CHANNEL__:1"}},
                         .channels = std::make_shared<Sink>(on_event),
                         .respond = [&](shell::Answer) { answered.set_value(); }});
    // The content of the answer is not looked at; in `chat_rate` a chat that fails shows up as a
    // wrong event count.
    answered.get_future().wait();
  }
};

// The number in the text makes each token distinct, and `index_of` reads it back to match an
// arrival with its write. A change to the " w{}" form must be made in both.
Json token_line(std::size_t i) {
  return {{"model", "m"},
          {"created_at", "2026-01-01T00:00:00Z"},
          {"message", {{"role", "assistant"}, {"content", fmt::format(" w{}", i)}}},
          {"done", false}};
}

Json done_line(std::size_t tokens) {
  return {{"model", "m"},
          {"done", true},
          {"eval_count", tokens},
          {"eval_duration", 1'000'000'000},
          {"prompt_eval_count", 5}};
}

// Holds one line more than there are tokens: the closing line comes last and carries the token
// count.
std::vector<Json> reply_lines() {
  std::vector<Json> lines;
  lines.reserve(kTokens + 1);
  for (std::size_t i = 0; i < kTokens; ++i)
    lines.push_back(token_line(i));
  lines.push_back(done_line(kTokens));
  return lines;
}

// One reply of `kTokens` tokens from the fake local server, per iteration.
template <class Run> void chat_rate(benchmark::State& state, Run run) {
  World world;
  support::FakeOllama local;
  world.t.set("endpoint", local.url());
  local.chat(reply_lines());
  std::size_t events = 0;
  for (auto _ : state) {
    // Reset for each iteration, so the check after the loop sees the count of the last one only.
    events = 0;
    run(world, events);
  }
  // One event is expected per token line and one for the closing line, so 100,000 tokens must give
  // 100,001 events.
  if (events != kTokens + 1) state.SkipWithError("events were lost");
  // The library multiplies the value by the iteration count before dividing by the time: 3
  // iterations of 100,000 tokens in 1.5 seconds read as 200,000 per second.
  state.counters["tokens_per_second"] = benchmark::Counter(
      static_cast<double>(kTokens), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Chat_Channel(benchmark::State& state) {
  chat_rate(state, [](World& world, std::size_t& events) {
    // The counter is not atomic. It is read only after `channel_chat` has waited for the answer,
    // so events have to be sent before the command responds.
    world.channel_chat([&](const Json&) { ++events; });
  });
}
// Wall time is used because the work is done on other threads, which the CPU time of the
// benchmark's own thread would leave out.
BENCHMARK(BM_Chat_Channel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Chat_Phone(benchmark::State& state) {
  chat_rate(state, [](World& world, std::size_t& events) {
    world.phone_chat([&](std::string_view) { ++events; });
  });
}
BENCHMARK(BM_Chat_Phone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Writes `kPaced` token lines `kSpacing` apart, each its own chunk, noting
// the time just before each write.
class PacedServer : public bench::Loopback {
public:
  // Serves exactly one request per call, so each iteration needs its own call. Entry i of the
  // result is the time at which token i was written.
  std::vector<Clock::time_point> serve_one() {
    std::vector<Clock::time_point> sent(kPaced);
    int connection = accept_request();
    write_all(connection, "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\n"
                          "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    auto next = Clock::now();
    for (std::size_t i = 0; i < kPaced; ++i) {
      // Spins instead of sleeping, because a sleep may wake well after a 200 µs deadline and upset
      // the spacing. It keeps one core busy meanwhile.
      while (Clock::now() < next) {
      }
      // The line is built before the clock is read, which keeps its JSON formatting out of the
      // measured delay.
      const std::string line = types::dump(token_line(i)) + "\n";
      sent[i] = Clock::now();
      write_all(connection, chunk(line));
      // Counted from the actual write and not from a fixed schedule, so a late write pushes the
      // later ones back instead of causing a burst to catch up.
      next = sent[i] + kSpacing;
    }
    write_all(connection, chunk(types::dump(done_line(kPaced)) + "\n"));
    // The zero-length chunk ends the body; until it arrives, the reader cannot tell that the reply
    // is complete.
    write_all(connection, "0\r\n\r\n");
    close(connection);
    return sent;
  }
};

// The token index of an event's text " w{i}".
std::optional<std::size_t> index_of(std::string_view text) {
  const auto at = text.find(" w");
  if (at == std::string_view::npos) return std::nullopt;
  return static_cast<std::size_t>(std::stoul(std::string(text.substr(at + 2))));
}

template <class Run> void paced(benchmark::State& state, Run run) {
  World world;
  PacedServer server;
  world.t.set("endpoint", server.url());
  std::vector<double> delays;
  for (auto _ : state) {
    std::vector<Clock::time_point> received(kPaced);
    // The server must run on its own thread, since `run` blocks until the reply that `serve_one`
    // writes has been read.
    auto sent = std::async(std::launch::async, [&] { return server.serve_one(); });
    run(world, [&](std::string_view text) {
      if (auto i = index_of(text); i && *i < kPaced) received[*i] = Clock::now();
    });
    const auto written = sent.get();
    // Both times come from the same steady clock in the same process, so they can be subtracted
    // directly.
    for (std::size_t i = 0; i < kPaced; ++i)
      delays.push_back(std::chrono::duration<double, std::micro>(received[i] - written[i]).count());
  }
  std::sort(delays.begin(), delays.end());
  // Delays from all iterations are pooled before sorting. Three iterations of 2,000 tokens give
  // 6,000 values, so p50 is entry 3,000 and p99 is entry 5,940.
  state.counters["p50_us"] = delays[delays.size() / 2];
  state.counters["p99_us"] = delays[std::min(delays.size() - 1, delays.size() * 99 / 100)];
}

void BM_ChatDelay_Channel(benchmark::State& state) {
  paced(state, [](World& world, const std::function<void(std::string_view)>& seen) {
    world.channel_chat([&](const Json& event) {
      // Other kinds of event, such as the closing one, carry no token index and are left out.
      if (event.value("type", "") == "token") seen(event.value("text", ""));
    });
  });
}
BENCHMARK(BM_ChatDelay_Channel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ChatDelay_Phone(benchmark::State& state) {
  paced(state, [](World& world, const std::function<void(std::string_view)>& seen) {
    world.phone_chat([&](std::string_view data) {
      // The raw text is searched, not parsed, to keep JSON parsing out of the delay. This relies
      // on the event being written without spaces around the colon.
      if (data.find(R"("type":"token")") != std::string_view::npos) seen(data);
    });
  });
}
BENCHMARK(BM_ChatDelay_Phone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A saved project of 5,000 files, 1,000 changed, and a finished run on it.
struct ShipWorld : World {
  bench::Repo repo{bench::scaled(5'000)};
  ShipWorld() {
    // Nothing is committed after these writes, so the changes stay in the working tree.
    for (int i = 0; i < bench::scaled(1'000); ++i)
      bench::write_text(repo.repo / bench::bench_file(i), "changed\n");
    if (!store::add_project(*t.app.db, repo.repo.string())) throw std::runtime_error("project");
    // The stored run names the same path as the saved project. The phone's request sends only the
    // run's id, while the command sends the path as well.
    if (!support::store_run(t.app, "run1",
                            {.project_path = repo.repo.string(), .objective = "Change files"},
                            "done"))
      throw std::runtime_error("run");
  }
};

// Built on the first call and shared by both ship benchmarks, so the repository is made once and
// both measure the same state. Each calls it before its timed loop.
ShipWorld& ship_world() {
  static ShipWorld w;
  return w;
}

void BM_ShipInfo_Command(benchmark::State& state) {
  auto& w = ship_world();
  const Json args = {{"source", {{"project_path", w.repo.repo.string()}, {"run_id", "run1"}}}};
  for (auto _ : state) {
    std::promise<bool> answered;
    // A fresh promise per iteration, because a promise can be set only once. Waiting on it makes
    // the timing cover the whole command, not just its dispatch.
    w.dispatcher.dispatch({.name = "ship_info", .args = args, .respond = [&](shell::Answer a) {
                             answered.set_value(a.ok);
                           }});
    if (!answered.get_future().get()) state.SkipWithError("ship_info failed");
  }
}
BENCHMARK(BM_ShipInfo_Command)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_ShipInfo_Phone(benchmark::State& state) {
  auto& w = ship_world();
  // One client is kept for all iterations, so the TLS handshake falls on the first request and the
  // later ones reuse the connection.
  auto client = w.client();
  const httplib::Headers headers = {{"Authorization", "Bearer " + w.token}};
  for (auto _ : state) {
    auto reply = client->Get("/api/ship/info?run_id=run1", headers);
    if (!reply || reply->status != 200) state.SkipWithError("GET /api/ship/info failed");
  }
}
BENCHMARK(BM_ShipInfo_Phone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

} // namespace

BENCHMARK_MAIN();
