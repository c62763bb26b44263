// Page-to-page latency of inline calls through the bridge and the throughput
// of one channel, measured in the real window (needs a display).
// Prints p50/p99 of 10,000 calls and events per second over 100,000 events;
// with --benchmark_* arguments (the smoke run) it does a hundredth of that.
// Beside it, the engine's own round trip timed the same way.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "webdriver.h"

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) {
    std::puts("bridge benchmark skipped: no display");
    return 0;
  }
  bool smoke = false;
  for (int i = 1; i < argc; ++i)
    smoke |= std::string(argv[i]).starts_with("--benchmark_");
  const int calls = smoke ? 100 : 10'000;
  const int events = smoke ? 1'000 : 100'000;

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
    // The page's clock ticks in whole milliseconds, so calls are timed in
    // batches of 100 back-to-back calls and each batch gives its mean.
    auto latency = session.run(R"(
      const { invoke } = window.__CORVANTHIS__;
      const batch = 100, times = [];
      const start = performance.now();
      for (let b = 0; b < )" + std::to_string(calls) +
                               R"( / batch; b++) {
        const t = performance.now();
        for (let i = 0; i < batch; i++) await invoke('test_echo', { value: i });
        times.push((performance.now() - t) / batch);
      }
      const mean = (performance.now() - start) / (times.length * batch);
      times.sort((a, b) => a - b);
      const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
      return { p50: at(0.5), p99: at(0.99), mean };)");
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
    std::printf("bridge round trip over %d inline calls, batch means of 100: p50 %.3f ms, "
                "p99 %.3f ms, mean %.3f ms\n",
                calls, l["p50"].get<double>(), l["p99"].get<double>(), l["mean"].get<double>());
    std::printf("channel: %d events in %.1f ms, %.0f events/s\n", c["events"].get<int>(),
                c["ms"].get<double>(), c["per_second"].get<double>());
    if (c["events"].get<int>() != events) status = 1;
    // The peer from the same run: the engine's own round trip.
    std::string peer_command = std::string(CORVANTHIS_BRIDGE_PEER) + " " + std::to_string(calls);
    if (FILE* peer = popen(peer_command.c_str(), "r")) {
      char line[512] = {};
      bool read = std::fgets(line, sizeof line, peer) != nullptr;
      if (pclose(peer) != 0 || !read) throw std::runtime_error("the engine's round trip failed");
      std::fputs(line, stdout);
      if (const char* at = std::strstr(line, "p50 "); at && std::atof(at + 4) > 0)
        std::printf("ours %.2fx the engine's round trip at p50\n",
                    l["p50"].get<double>() / std::atof(at + 4));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bridge benchmark failed: %s\n", e.what());
    status = 1;
  }
  std::filesystem::remove_all(dir);
  return status;
}
