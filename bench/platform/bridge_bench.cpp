// Page-to-page latency of inline calls through the bridge and the throughput
// of one channel, measured in the real window (needs a display).
// Prints p50/p99 over 20,000 calls beside the engine's own round trip, and
// events per second over 100,000 events; with --benchmark_* arguments (the
// smoke run) it does a hundredth of that.
//
// The peer is a second script message handler on the same view that answers
// from inside the handler (the desktop test program adds it). Batches of ours
// and of the peer alternate, so both see the same page, window and load.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "webdriver.h"

namespace {

// Processor time (clock ticks) of the web processes started by `parent`.
long web_process_ticks(long parent) {
  long ticks = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > line.size() ||
        !line.substr(open + 1, close - open - 1).starts_with("WebKitWebProces"))
      continue;
    // After the name: state, ppid, …; utime and stime are the 12th and 13th.
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
    if (fields.size() > 13 && std::atol(fields[1].c_str()) == parent)
      ticks += std::atol(fields[11].c_str()) + std::atol(fields[12].c_str());
  }
  return ticks;
}

// The page's own start-up work (it loads its other pages a second after it
// starts) keeps its web process busy for a few seconds: timing waits until
// that process has been nearly idle for two seconds, 30 s at most.
void wait_for_quiet_page(long program) {
  using namespace std::chrono_literals;
  const long per_second = sysconf(_SC_CLK_TCK);
  const auto start = std::chrono::steady_clock::now();
  long before = web_process_ticks(program);
  int quiet = 0;
  while (std::chrono::steady_clock::now() < start + 30s) {
    std::this_thread::sleep_for(500ms);
    const long now = web_process_ticks(program);
    // Under 10% of a processor for four half seconds in a row.
    quiet = (now - before) * 20 <= per_second ? quiet + 1 : 0;
    if (quiet == 4) {
      std::printf("page quiet after %.1f s\n",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      return;
    }
    before = now;
  }
  std::puts("the page did not settle within 30 s; timing it anyway");
}

} // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) {
    std::puts("bridge benchmark skipped: no display");
    return 0;
  }
  bool smoke = false;
  for (int i = 1; i < argc; ++i)
    smoke |= std::string(argv[i]).starts_with("--benchmark_");
  const int calls = smoke ? 200 : 20'000;
  const int events = smoke ? 1'000 : 100'000;
  const int batch = smoke ? 100 : 500;

  char tmpl[] = "/tmp/corvanthis-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::filesystem::path dir = tmpl;
  std::filesystem::create_directories(dir / "home");
  setenv("HOME", (dir / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  setenv("CORVANTHIS_AUTOMATION", "1", 1);

  int status = 0;
  try {
    webdriver::Session session(CORVANTHIS_DESKTOP_APP, {});
    session.post("/timeouts", {{"script", 600'000}});
    if (!smoke) {
      auto pid = session.run("return await window.__CORVANTHIS__.invoke('test_pid');");
      if (pid.value("ok", false)) wait_for_quiet_page(pid["v"].get<long>());
    }
    // The page's clock ticks in whole milliseconds, so calls are timed in
    // batches of 500 back-to-back calls and each batch gives its mean.
    auto latency = session.run(R"(
      const { invoke } = window.__CORVANTHIS__;
      let answer = null;
      window.__engineAnswer = (v) => { const r = answer; answer = null; r(v); };
      const engine = (value) => new Promise((resolve) => {
        answer = resolve;
        window.webkit.messageHandlers.engine_echo.postMessage(JSON.stringify({ value }));
      });
      const bridge = (value) => invoke('test_echo', { value });
      const batch = )" + std::to_string(batch) +
                               R"(, ours = [], peer = [];
      const time = async (call, into) => {
        const t = performance.now();
        for (let i = 0; i < batch; i++) await call(i);
        into.push((performance.now() - t) / batch);
      };
      for (let b = 0; b < )" + std::to_string(calls) +
                               R"( / batch; b++) {
        if (b % 2) { await time(bridge, ours); await time(engine, peer); }
        else { await time(engine, peer); await time(bridge, ours); }
      }
      const stats = (times) => {
        const mean = times.reduce((a, b) => a + b, 0) / times.length;
        const sorted = [...times].sort((a, b) => a - b);
        const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
        return { p50: at(0.5), p99: at(0.99), mean };
      };
      return { ours: stats(ours), peer: stats(peer) };)");
    auto throughput = session.run(R"(
      const { invoke, Channel } = window.__CORVANTHIS__;
      let seen = 0;
      const channel = new Channel(() => seen++);
      const t = performance.now();
      await invoke('test_stream', { count: )" +
                                  std::to_string(events) + R"(, onEvent: channel });
      const ms = performance.now() - t;
      return { events: seen, ms, per_second: seen / (ms / 1000) };)");
    if (!latency.value("ok", false) || !throughput.value("ok", false))
      throw std::runtime_error(latency.dump() + " " + throughput.dump());
    auto l = latency["v"], c = throughput["v"];
    auto line = [&](const char* what, const webdriver::Json& v) {
      std::printf("%s over %d calls, batch means of %d: p50 %.3f ms, p99 %.3f ms, mean %.3f ms\n",
                  what, calls, batch, v["p50"].get<double>(), v["p99"].get<double>(),
                  v["mean"].get<double>());
    };
    line("bridge round trip", l["ours"]);
    line("engine round trip", l["peer"]);
    std::printf("ours %.2fx the engine's round trip at p50\n",
                l["ours"]["p50"].get<double>() / l["peer"]["p50"].get<double>());
    std::printf("channel: %d events in %.1f ms, %.0f events/s\n", c["events"].get<int>(),
                c["ms"].get<double>(), c["per_second"].get<double>());
    if (c["events"].get<int>() != events) status = 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bridge benchmark failed: %s\n", e.what());
    status = 1;
  }
  std::filesystem::remove_all(dir);
  return status;
}
