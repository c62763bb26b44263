// GET /api/me with a paired device's token: 10,000 requests over 16
// keep-alive TLS connections against our phone server on loopback (20
// devices paired), beside cpp-httplib's SSLServer answering the same JSON
// with the same certificate, in the same run. Counters: rps and p99_ms;
// writes (device-list writes during the run). `Authenticate/first|last`
// times the token lookup when the first or the last stored token matches.
// `ThreadOfALongRun` times the work-thread route of a 50,000-event run beside
// a 13-event run's and reads the peak resident memory of 50 such requests at
// once beside one request's.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent/registry.h"
#include "agent/session.h"
#include "core/rt.h"
#include "core/state.h"
#include "remote/remote.h"
#include "store/settings.h"
#include "support/live_process.h"
#include "support/peak.h"
#include "support/stored_run.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

namespace fs = std::filesystem;

// Also the size of the httplib server's thread pool, so that each client connection can have a
// thread of its own there.
constexpr int kConnections = 16;

// Only the presence of the variable counts; set to an empty value, it still turns smoke mode on.
bool smoke() {
  return std::getenv("CORVANTHIS_BENCH_SMOKE") != nullptr;
}

struct Phone {
  // Declared first and so destroyed last, because the registry keeps a pointer to `t.app` that
  // does not own it.
  support::TestApp t;
  rt::Runtime runtime;
  state::StateRegistry registry;
  support::TempDir certs{"corvanthis-bench-cert"};
  std::vector<std::string> tokens;
  std::uint16_t port = 0;
  std::string me_json;

  Phone() {
    // Sixteen clients from one address open at once: the server may close
    // the quietest not yet signed in, and the client's next write must not
    // end the run.
    std::signal(SIGPIPE, SIG_IGN);
    const auto cert = (certs / "c.crt").string(), key = (certs / "c.key").string();
    const auto made = std::system(
        fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                    "-keyout {} -out {} -days 2 -subj /CN=127.0.0.1 2>/dev/null",
                    key, cert)
            .c_str());
    if (made != 0) throw std::runtime_error("openssl req failed");
    t.app.agents = std::make_shared<agent::Registry>();
    // The deleter does nothing since `t` owns the app; the registry must not free it.
    registry.manage(std::shared_ptr<state::AppState>(&t.app, [](state::AppState*) {}));
    registry.manage(std::make_shared<remote::State>());
    auto& state = registry.get<remote::State>();
    auto auth = remote::auth_of(t.app, state);
    for (int i = 0; i < 20; ++i) {
      const std::string secret(64, 'a');
      auth->begin_pairing(secret, auth->now() + std::chrono::seconds(300));
      auto paired = auth->exchange(boost::asio::ip::make_address(fmt::format("100.64.0.{}", i + 1)),
                                   secret, "Pixel");
      if (!paired) throw std::runtime_error(paired.error().text());
      // Tokens stay in pairing order, so `front()` belongs to the first device and `back()` to the
      // twentieth; `BM_Authenticate` relies on this.
      tokens.push_back(paired->first);
    }
    auto served =
        remote::serve_loopback({.registry = &registry, .runtime = &runtime}, 0, cert, key);
    if (!served) throw std::runtime_error(served.error());
    port = *served;
    // `BM_HttplibSSLServer` sends this text as it stands. For a fair comparison it should stay
    // about as long as the phone server's real answer.
    me_json = R"({"agent_access":"ask","id":"0123456789abcdef","name":"Pixel","version":"0.2.9"})";
  }
  // The server is stopped here, before the registry and runtime that were handed to it by pointer
  // are destroyed.
  ~Phone() { remote::shut_down(registry.get<remote::State>()); }
};

// `total` requests over `kConnections` keep-alive clients; the latencies.
std::vector<double> load(std::uint16_t port, const std::string& token, int total) {
  // Each thread appends to its own inner vector, so no lock is needed; the vectors are merged only
  // after all threads have joined.
  std::vector<std::vector<double>> each(kConnections);
  std::vector<std::thread> threads;
  for (int c = 0; c < kConnections; ++c)
    threads.emplace_back([&, c] {
      httplib::SSLClient client("127.0.0.1", port);
      client.enable_server_certificate_verification(false);
      client.set_keep_alive(true);
      const httplib::Headers headers = {{"Authorization", "Bearer " + token}};
      // Threads share the work by stride: with 64 requests and 16 threads, thread 3 takes 3, 19,
      // 35 and 51. Every index is taken exactly once, even if the total does not divide evenly.
      for (int i = c; i < total; i += kConnections) {
        // The client connects on its first request, so the first latency of each thread includes
        // the TLS handshake.
        const auto start = std::chrono::steady_clock::now();
        auto reply = client.Get("/api/me", headers);
        const auto ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        // Failed requests leave no latency behind, so the size of the result is the number
        // answered.
        if (reply && reply->status == 200) each[c].push_back(ms);
      }
    });
  for (auto& thread : threads)
    thread.join();
  std::vector<double> all;
  for (auto& v : each)
    all.insert(all.end(), v.begin(), v.end());
  return all;
}

// Takes the latencies by value because it sorts them. `seconds` is the wall time of the whole
// load, including thread start and connecting.
void report(benchmark::State& state, std::vector<double> latencies, double seconds) {
  std::sort(latencies.begin(), latencies.end());
  state.counters["rps"] = static_cast<double>(latencies.size()) / seconds;
  // With 10,000 latencies the p99 is entry 9,900 of the sorted list, with 64 it is entry 63. If
  // nothing was answered it is reported as 0, as there is no entry to read.
  state.counters["p99_ms"] =
      latencies.empty() ? 0
                        : latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  state.counters["answered"] = static_cast<double>(latencies.size());
}

// Gives 625 requests per connection in a full run and 4 in a smoke run.
int total() {
  return smoke() ? 64 : 10000;
}

void BM_PhoneServer(benchmark::State& state) {
  Phone phone;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto latencies = load(phone.port, phone.tokens.back(), total());
    // Counters are assigned, not added up, which suits the single iteration set below; with more,
    // only the last one's figures would remain.
    report(state, std::move(latencies),
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_PhoneServer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HttplibSSLServer(benchmark::State& state) {
  Phone phone; // for the certificate
  const auto cert = (phone.certs / "c.crt").string(), key = (phone.certs / "c.key").string();
  httplib::SSLServer server(cert.c_str(), key.c_str());
  // An httplib worker stays with a keep-alive connection while it is open, so fewer threads than
  // clients would leave some clients waiting. The server takes ownership of the returned pool.
  server.new_task_queue = [] { return new httplib::ThreadPool(kConnections); };
  server.Get("/api/me", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(phone.me_json, "application/json");
  });
  // Binding is separate from listening so that the port is known before the serving thread starts.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  // Waits until the accept loop is up, so that start-up time stays out of the measurement.
  while (!server.is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto latencies = load(static_cast<std::uint16_t>(port), phone.tokens.back(), total());
    report(state, std::move(latencies),
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  // `listen_after_bind` returns only once the server is stopped, so joining first would hang.
  server.stop();
  serving.join();
}
BENCHMARK(BM_HttplibSSLServer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Calls `authenticate` directly, with no HTTP or TLS involved, so only the lookup is timed.
void BM_Authenticate(benchmark::State& state) {
  Phone phone;
  auto auth = remote::auth_of(phone.t.app, phone.registry.get<remote::State>());
  // Argument 0 picks the first device's token and 1 the last one's; a gap between the two shows
  // what the position among the twenty costs.
  const std::string& token = state.range(0) == 0 ? phone.tokens.front() : phone.tokens.back();
  for (auto _ : state)
    benchmark::DoNotOptimize(auth->authenticate(token));
}
BENCHMARK(BM_Authenticate)->Arg(0)->Arg(1)->ArgNames({"last"});

// `total` connections, each used for one request; how many were answered.
int connect_each(std::uint16_t port, const std::string& token, int total, int clients) {
  // Shared by all client threads, hence atomic.
  std::atomic<int> answered = 0;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      for (int i = c; i < total; i += clients) {
        // The client is made inside the loop, so each request pays for a new TCP connection and a
        // full set-up of TLS. Moving it out would measure requests, not connections.
        httplib::SSLClient client("127.0.0.1", port);
        client.enable_server_certificate_verification(false);
        auto reply = client.Get("/api/me", {{"Authorization", "Bearer " + token}});
        if (reply && (reply->status == 200)) ++answered;
      }
    });
  for (auto& thread : threads)
    thread.join();
  return answered;
}

void BM_NewConnections(benchmark::State& state) {
  Phone phone;
  const int total = smoke() ? 16 : 2000;
  std::uint16_t port = phone.port;
  std::unique_ptr<support::LiveProcess> peer;
  // Argument 1 runs the same load against `openssl s_server` with the same certificate, as a
  // yardstick for the phone server.
  if (state.range(0) == 1) {
    // The peer listens on the port just above the phone server's, which has to be free.
    port = static_cast<std::uint16_t>(phone.port + 1);
    // With `-www` the tool answers a GET with a status page and code 200, so `connect_each` can
    // count its replies in the same way.
    peer = std::make_unique<support::LiveProcess>(std::vector<std::string>{
        "/usr/bin/openssl", "s_server", "-quiet", "-www", "-accept",
        fmt::format("127.0.0.1:{}", port), "-cert", (phone.certs / "c.crt").string(), "-key",
        (phone.certs / "c.key").string()});
    // The process needs a moment before it listens. Up to 100 probes with pauses of 20 ms allow it
    // about two seconds, and any reply at all ends the wait.
    for (int i = 0; i < 100; ++i) {
      httplib::SSLClient probe("127.0.0.1", port);
      probe.enable_server_certificate_verification(false);
      if (probe.Get("/")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int answered = connect_each(port, phone.tokens.back(), total, 8);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["answered"] = answered;
    // Only answered connections count: 2,000 answered in 4 seconds give 500 per second.
    state.counters["conns_per_s"] = answered / seconds;
  }
}
BENCHMARK(BM_NewConnections)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"openssl"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_StreamRead(benchmark::State& state) {
  const auto logged = static_cast<std::size_t>(state.range(0));
  auto session = agent::Session::create("bench", {.project_path = "/p"}, "/p", nullptr);
  for (std::size_t i = 0; i < logged; ++i)
    session->emit(types::AgentEvent{types::AgentEvent::Note{.text = "a line of progress"}});
  // Starts twenty short of the number emitted, whatever the log's length, so a difference between
  // the two arguments shows a cost that grows with the log. The subtraction is unsigned, so the
  // argument must be at least 20.
  std::size_t cursor = logged - 20;
  for (auto _ : state) {
    // The cursor is never advanced, so every iteration reads the same tail.
    auto tail = session->events_from(cursor);
    benchmark::DoNotOptimize(tail);
  }
}
BENCHMARK(BM_StreamRead)->Arg(1000)->Arg(10000);

std::string thread_path(const std::string& id) {
  return fmt::format("/api/agents/{}/thread", id);
}

// GET /api/agents/{id}/thread of `id` over `clients` fresh connections at
// once, one request each.
void threads_at_once(const Phone& phone, const std::string& id, int clients) {
  std::atomic<int> answered = 0;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&] {
      // A burst from one address may have some of its connections closed
      // before they are read; those try again, as a phone would.
      for (int tries = 0; tries < 50; ++tries) {
        httplib::SSLClient client("127.0.0.1", phone.port);
        client.enable_server_certificate_verification(false);
        auto reply =
            client.Get(thread_path(id), {{"Authorization", "Bearer " + phone.tokens.back()}});
        if (reply && reply->status == 200) {
          // Each thread adds one at most, because it returns at once. The total equals `clients`
          // only if every thread got its answer.
          ++answered;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  for (auto& thread : threads)
    thread.join();
  // Checked here after the joins, since an exception leaving a thread's own function would end the
  // process.
  if (answered != clients) throw std::runtime_error("a thread request was not answered");
}

// The mean milliseconds of GET /api/agents/{id}/thread over one keep-alive
// connection, `rounds` times.
double thread_ms(const Phone& phone, const std::string& id, int rounds) {
  httplib::SSLClient client("127.0.0.1", phone.port);
  client.enable_server_certificate_verification(false);
  client.set_keep_alive(true);
  const httplib::Headers headers = {{"Authorization", "Bearer " + phone.tokens.back()}};
  // An untimed request opens the connection first, so neither the handshake nor first-time work in
  // the server enters the mean.
  if (!client.Get(thread_path(id), headers)) throw std::runtime_error("no answer");
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto reply = client.Get(thread_path(id), headers);
    if (!reply || reply->status != 200) throw std::runtime_error("a thread request failed");
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
             .count() /
         rounds;
}

// The work-thread route of a 50,000-event run: its time beside a 13-event
// run's, and the peak resident memory of 50 requests at once beside one's.
void BM_ThreadOfALongRun(benchmark::State& state) {
  Phone phone;
  support::TempDir project{"corvanthis-bench-project"};
  const std::size_t events = smoke() ? 1000 : 50'000;
  {
    // The inner block releases the database lock before any request is sent; the server works on
    // this same app, and its reads would otherwise wait for the lock.
    auto db = phone.t.app.db->lock();
    auto insert = db.conn().prepare("INSERT INTO projects(id, name, path, added_at) VALUES "
                                    "('p', 'project', ?1, '2026-01-01T00:00:00+00:00')");
    // The three steps are tested in order, so a failed prepare is never bound and a failed bind is
    // never run.
    if (!insert || !insert->bind(1, project.path().string()) || !insert->run())
      throw std::runtime_error("cannot save the project");
    // Both runs belong to the same project, so they differ in id and number of events.
    if (!support::store_long_run(db.conn(), "run-big", project.path().string(), events) ||
        !support::store_long_run(db.conn(), "run-small", project.path().string(), 13))
      throw std::runtime_error("cannot store the runs");
  }
  const int rounds = smoke() ? 2 : 50;
  for (auto _ : state) {
    const double small = thread_ms(phone, "run-small", rounds);
    const double big = thread_ms(phone, "run-big", rounds);
    // Resetting just before each burst keeps the peak of the timing rounds, and later that of the
    // single request, out of the next reading.
    support::reset_peak();
    threads_at_once(phone, "run-big", 1);
    const long one = support::peak_kb();
    support::reset_peak();
    threads_at_once(phone, "run-big", 50);
    // Clients and server share this process, so the peak includes the memory of the client threads
    // and of the replies they hold.
    const long fifty = support::peak_kb();
    state.counters["small_ms"] = small;
    state.counters["big_ms"] = big;
    state.counters["time_ratio"] = big / small;
    state.counters["peak_one_kB"] = static_cast<double>(one);
    state.counters["peak_50_kB"] = static_cast<double>(fifty);
    // Both peaks include what the process holds anyway, so this is not the cost of 50 requests
    // over one: 300,000 kB beside 200,000 kB reads as 1.5.
    state.counters["peak_ratio"] = static_cast<double>(fifty) / static_cast<double>(one);
  }
  // The label gives the real event count, which is 1,000 in a smoke run.
  state.SetLabel(fmt::format("{} events beside 13", events));
}
BENCHMARK(BM_ThreadOfALongRun)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
