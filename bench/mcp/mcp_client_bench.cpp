// The tool-server client against the scripted server of the tests and against
// the reference "everything" server: 10,000 "echo" calls with 64 in flight,
// then 100 calls with 1 MiB arguments, beside the protocol's own client doing
// the same against the same server in the same run; and our resident memory
// while the scripted server writes 1,000,000 error lines (the log keeps 300).
// Counters: calls/s, p50 and p99 in microseconds, memory gained. And
// `mcp_call_tool` "echo" of 100 kB and 1 MB messages through
// `corvanthis-ipc --stdin`, beside the protocol's own client driven the same
// way, through a pipe, one call per line; each answer must carry the message.
#include "support/bench_scale.h"
#include "support/memory.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "mcp/client.h"
#include "mcp/config.h"
#include "proc/child.h"
#include "support/temp_folder.h"
#include "types/json.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using mcp::client::Client;
using mcp::client::Json;

// With SIGPIPE ignored, a write to a server that has exited returns an error and does not end the
// process. The result is null when the server fails to start, and callers test for that.
std::shared_ptr<Client> start_server() {
  std::signal(SIGPIPE, SIG_IGN);
  auto started = Client::start({.name = "bench", .command = FAKE_MCP_SERVER}, 20s);
  return started ? started->client : nullptr;
}

const std::string kServers = std::string(MCP_SERVERS_DIR);
const std::string kEverything =
    kServers + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

// Sorts the caller's vector in place. For 100 values and p = 0.5 it picks index 50, the 51st
// smallest; the min keeps p = 1 from reading past the end, and an empty vector gives 0.
double percentile(std::vector<double>& values, double p) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[std::min(values.size() - 1, std::size_t(p * values.size()))];
}

// `calls` calls of `arguments` from `flight` threads; latencies in microseconds.
std::vector<double> run_calls(Client& client, std::size_t calls, std::size_t flight,
                              const Json& arguments, std::atomic<bool>& failed) {
  // Sized in advance so that each call writes its own slot, and the threads need no lock.
  std::vector<double> latencies(calls);
  std::atomic<std::size_t> next = 0;
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < flight; ++w)
    workers.emplace_back([&] {
      // The atomic increment hands each index to exactly one thread. A thread stops at the first
      // index past the end, so faster threads simply take more calls.
      for (std::size_t i = next++; i < calls; i = next++) {
        const auto began = Clock::now();
        // A failed call still records its latency; the flag is looked at only after the measured
        // loop.
        if (!client.call_tool("echo", arguments, 120s)) failed = true;
        latencies[i] = std::chrono::duration<double, std::micro>(Clock::now() - began).count();
      }
    });
  // The threads use this function's locals by reference, so all must finish before it returns.
  for (auto& worker : workers)
    worker.join();
  return latencies;
}

// Takes the latencies by value because percentile sorts them. The rate uses elapsed time and not
// the sum of latencies, since calls overlap when several are in flight. The prefix keeps the small
// and large figures apart in one benchmark.
void report(benchmark::State& state, std::vector<double> latencies, double seconds,
            const char* prefix) {
  state.counters[std::string(prefix) + "calls_per_s"] = double(latencies.size()) / seconds;
  state.counters[std::string(prefix) + "p50_us"] = percentile(latencies, 0.50);
  state.counters[std::string(prefix) + "p99_us"] = percentile(latencies, 0.99);
}

void BM_EchoCalls(benchmark::State& state) {
  auto client = start_server();
  if (!client) return state.SkipWithError("the server did not start");
  const std::size_t calls = bench::scaled<std::size_t>(10'000);
  const std::size_t big_calls = bench::scaled<std::size_t>(100);
  const Json small = {{"message", "hello"}};
  // 1 << 20 is 1,048,576 characters of message text, before the JSON around it.
  const Json big = {{"message", std::string(1 << 20, 'm')}};
  std::atomic<bool> failed = false;
  for (auto _ : state) {
    auto began = Clock::now();
    auto latencies = run_calls(*client, calls, 64, small, failed);
    report(state, std::move(latencies), std::chrono::duration<double>(Clock::now() - began).count(),
           "");
    // Restarting the clock keeps the sorting inside report out of the second measurement.
    began = Clock::now();
    // One thread sends the large calls, so they never overlap, unlike the 64 in flight above.
    latencies = run_calls(*client, big_calls, 1, big, failed);
    report(state, std::move(latencies), std::chrono::duration<double>(Clock::now() - began).count(),
           "1MiB_");
  }
  if (failed) state.SkipWithError("a call failed");
  client->shutdown();
}
BENCHMARK(BM_EchoCalls)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EchoCallsEverything(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  auto started =
      Client::start({.name = "everything", .command = "node", .args = {kEverything}}, 20s);
  if (!started) return state.SkipWithError("the reference server did not start");
  auto& client = *started->client;
  const std::size_t calls = bench::scaled<std::size_t>(10'000);
  const std::size_t big_calls = bench::scaled<std::size_t>(100);
  std::atomic<bool> failed = false;
  for (auto _ : state) {
    auto began = Clock::now();
    auto latencies = run_calls(client, calls, 64, {{"message", "hello"}}, failed);
    report(state, std::move(latencies), std::chrono::duration<double>(Clock::now() - began).count(),
           "");
    began = Clock::now();
    latencies = run_calls(client, big_calls, 1, {{"message", std::string(1 << 20, 'm')}}, failed);
    report(state, std::move(latencies), std::chrono::duration<double>(Clock::now() - began).count(),
           "1MiB_");
  }
  if (failed) state.SkipWithError("a call failed");
  client.shutdown();
}
BENCHMARK(BM_EchoCallsEverything)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The peer: the protocol's own client (a Node script) on the same workload.
void BM_EchoCallsEverythingSdk(benchmark::State& state) {
  // Passes the same call counts and the same 64 in flight as BM_EchoCallsEverything, so the
  // figures can be compared.
  const auto command =
      fmt::format("node {}/sdk_bench.mjs {} 64 {} node {}", kServers,
                  bench::scaled<std::size_t>(10'000), bench::scaled<std::size_t>(100), kEverything);
  std::string out;
  for (auto _ : state) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return state.SkipWithError("node did not start");
    char buffer[4096];
    // Reads until the script closes its output. Stopping earlier could leave it blocked on a full
    // pipe or broken by a closed one.
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
      out.append(buffer, n);
    if (pclose(pipe) != 0) return state.SkipWithError("the client script failed");
  }
  // With exceptions turned off, bad JSON yields a discarded value, which the object test below
  // rejects.
  const auto figures = Json::parse(out, nullptr, false);
  if (!figures.is_object()) return state.SkipWithError("the client script printed no figures");
  for (const char* key : {"calls_per_s", "p50_us", "p99_us"})
    state.counters[key] = figures.value(key, 0.0);
  // The script's big_p50_us becomes 1MiB_p50_us here, matching the names that report writes. A
  // missing figure shows as 0.
  for (const char* key : {"calls_per_s", "p50_us", "p99_us"})
    state.counters[std::string("1MiB_") + key] = figures.value(std::string("big_") + key, 0.0);
}
BENCHMARK(BM_EchoCallsEverythingSdk)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A client program that answers one tool call per input line.
struct PipedClient {
  std::optional<proc::Child> child;
  proc::Input input;
  std::optional<proc::LineReader> output;

  explicit PipedClient(proc::Options options) {
    options.streaming = true;
    auto spawned = proc::Child::spawn(options);
    if (!spawned) return;
    // Both pipe ends are taken before the process object is moved into child.
    input = spawned->take_input();
    output.emplace(spawned->take_output());
    child = std::move(*spawned);
  }
  // Writes `line` and returns the next output line that `answers` accepts.
  std::optional<std::string> ask(const std::string& line, bool (*answers)(std::string_view)) {
    // The write may take 60 seconds, while the reading below has no limit of its own and ends only
    // with an accepted line or the end of the output. Answers are not matched to requests, so one
    // call must be finished before the next is sent.
    if (input.write_all(line + "\n", 60s).status != proc::Input::Written::Ok) return std::nullopt;
    while (auto got = output->next())
      if (answers(*got)) return got;
    return std::nullopt;
  }
};

// An ERROR line counts as an answer too, so a failed call ends the wait in ask; other lines are
// passed over.
bool ipc_answer(std::string_view line) {
  return line.starts_with("ANSWER ") || line.starts_with("ERROR ");
}
bool any_line(std::string_view) {
  return true;
}

// The text member of an answer line: after "ANSWER <k> " for the ipc tool.
std::optional<std::string> answer_text(std::string_view line) {
  // For "ANSWER 12 {...}" the search starts after the 7 characters of "ANSWER ", finds the space
  // at index 9 and drops 10 characters, leaving the JSON. An ERROR line is left whole, fails to
  // parse and gives no text.
  if (line.starts_with("ANSWER ")) line.remove_prefix(line.find(' ', 7) + 1);
  auto value = types::parse_strict(line);
  if (!value || !value->is_object() || !(*value)["text"].is_string()) return std::nullopt;
  return (*value)["text"].get<std::string>();
}

enum class Driver { Ipc, Sdk };

// `calls` echo calls of `bytes`-byte messages, one at a time, after two
// unmeasured ones; the mean and median in milliseconds.
void piped_echo(benchmark::State& state, Driver driver) {
  std::signal(SIGPIPE, SIG_IGN);
  const auto bytes = static_cast<std::size_t>(state.range(0));
  // Messages of 1,000,000 bytes get 30 calls and smaller ones 100, before scaling.
  const std::size_t calls = bench::scaled<std::size_t>(bytes >= 1'000'000 ? 30 : 100);
  // Declared before the client, so the folder is removed only after the client object is gone.
  bench::TempFolder home("corvanthis-mcp-pipe");
  std::filesystem::create_directories(home.path / ".corvanthis");
  // The stream is a temporary, so the file is written and closed by the end of this statement,
  // before the child starts.
  std::ofstream(home.path / ".corvanthis" / "mcp.json")
      << mcp::config::file_text({{.name = "everything", .command = "node", .args = {kEverything}}});
  proc::Options options =
      driver == Driver::Ipc
          ? proc::Options{.program = CORVANTHIS_IPC,
                          .args = {"--data-dir", (home.path / "data").string(), "--stdin"}}
          : proc::Options{.program = "node",
                          .args = {kServers + "/sdk_pipe.mjs", "node", kEverything}};
  // HOME names the temporary folder, where the mcp.json written above lies.
  options.env = {{"HOME", home.path.string()}};
  PipedClient client(options);
  if (!client.child) return state.SkipWithError("the client did not start");
  const auto accepts = driver == Driver::Ipc ? ipc_answer : any_line;
  if (driver == Driver::Ipc) {
    auto connected = client.ask(R"(mcp_connect {"name":"everything"})", ipc_answer);
    if (!connected || connected->find(R"("status":"ok")") == std::string::npos)
      return state.SkipWithError("the server did not connect");
  } else if (!client.output->next()) {
    return state.SkipWithError("the client did not connect");
  }
  const std::string message(bytes, 'm');
  const Json call = {{"tool", "echo"}, {"arguments", {{"message", message}}}};
  // Both drivers send the same arguments. The ipc tool wants the command name first and the server
  // inside the JSON; the script gets the JSON alone.
  const std::string line =
      driver == Driver::Ipc ? "mcp_call_tool " + types::dump(Json{{"server", "everything"},
                                                                  {"tool", "echo"},
                                                                  {"arguments", call["arguments"]}})
                            : types::dump(call);
  std::vector<double> ms;
  for (auto _ : state) {
    for (std::size_t i = 0; i < calls + 2; ++i) {
      const auto began = Clock::now();
      auto answer = client.ask(line, accepts);
      // Taken before the answer is parsed and compared, so the check does not count as latency.
      const double took = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
      if (!answer || answer_text(*answer) != "Echo: " + message)
        return state.SkipWithError("the answer did not carry the message back");
      // Calls 0 and 1 warm the path up: their answers are checked, but their times are dropped.
      if (i >= 2) ms.push_back(took);
    }
  }
  double sum = 0;
  for (double m : ms)
    sum += m;
  state.counters["mean_ms"] = sum / double(ms.size());
  state.counters["p50_ms"] = percentile(ms, 0.5);
  // Closing the input gives the child an end of file, after which it has 10 seconds to exit.
  client.input.close();
  (void)client.child->wait_for(10s);
}

void BM_CallToolIpc(benchmark::State& state) {
  piped_echo(state, Driver::Ipc);
}
void BM_CallToolSdkPipe(benchmark::State& state) {
  piped_echo(state, Driver::Sdk);
}
// Each size through ours, then through the peer, twice.
const bool kPipedRegistered = [] {
  using Body = void (*)(benchmark::State&);
  const std::pair<const char*, Body> drivers[] = {{"BM_CallToolIpc", BM_CallToolIpc},
                                                  {"BM_CallToolSdkPipe", BM_CallToolSdkPipe}};
  // Registers eight runs while statics are initialized, before main looks for benchmarks. Ours and
  // the peer alternate at each size, so the two runs being compared are neighbours.
  for (int run = 0; run < 2; ++run)
    for (const std::int64_t bytes : {100'000, 1'000'000})
      for (const auto& [name, body] : drivers)
        benchmark::RegisterBenchmark(name, body)
            ->Arg(bytes)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
  return true;
}();

void BM_ErrorFlood(benchmark::State& state) {
  auto client = start_server();
  if (!client) return state.SkipWithError("the server did not start");
  const int lines = bench::scaled(1'000'000);
  const long before = bench::resident_kb();
  // Only the sampler thread writes this once it runs, and it is read after the join, so it needs
  // no lock.
  long peak = before;
  std::atomic<bool> done = false;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, bench::resident_kb());
      // Sampling every 5 ms can miss a shorter spike, so the reported peak is a lower bound.
      std::this_thread::sleep_for(5ms);
    }
  });
  for (auto _ : state) {
    if (!client->call_tool("flood", {{"lines", lines}}, 300s)) state.SkipWithError("flood failed");
    // The error lines are read by their own thread: wait for the last one.
    const std::string last = "error line " + std::to_string(lines - 1);
    const auto until = Clock::now() + 60s;
    // The wait ends after 60 seconds even if that line has not come.
    while (client->log_lines().back() != last && Clock::now() < until)
      std::this_thread::sleep_for(5ms);
  }
  // Must come before the join, as the sampler loops until it sees this flag.
  done = true;
  sampler.join();
  state.counters["memory_gain_kB"] = double(peak - before);
  client->shutdown();
}
BENCHMARK(BM_ErrorFlood)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
