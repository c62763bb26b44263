// take_screenshot of a static page 20 times, beside the same browser started
// directly with the same 16 arguments and --screenshot on the same page, in
// the same run. Counters: the mean milliseconds of one picture.
#include "support/bench_scale.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent/registry.h"
#include "core/rt.h"
#include "preview/shot/shot.h"
#include "preview/state.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Compares a picture taken through take_screenshot with one made by running the browser from a
// shell command. Page is the set-up of both: it names the browser in the environment, equips the
// test application, writes the page and serves it. Each benchmark builds its own Page outside the
// timed part, adds up the milliseconds of its pictures and divides by their number. Page's
// destructor stops the previews while the runtime and the folder still exist.
struct Page {
  support::TestApp test;
  rt::Runtime runtime;
  support::TempDir site{"shot-bench"};
  fs::path folder;
  std::string url;
  Page() {
    setenv("CORVANTHIS_CHROME", CHROMIUM_WRAPPER, 1);
    test.app.preview = preview::State::create(runtime);
    test.app.agents = std::make_shared<agent::Registry>();
    support::write_file(site / "index.html",
                        "<html><body style='margin:0;background:#ff0000'>page</body></html>");
    folder = fs::canonical(site.path());
    if (auto base = test.app.preview->ensure(folder, std::nullopt)) url = *base + "index.html";
  }
  ~Page() { test.app.preview->stop_all(); }
};

void BM_TakeScreenshot(benchmark::State& state) {
  Page page;
  // Checked after Page is built, because its constructor sets the variable that names the browser.
  if (!preview::shot::find_chrome()) return state.SkipWithError("no browser");
  double total_ms = 0;
  int shots = 0;
  for (auto _ : state) {
    const auto began = Clock::now();
    auto info = preview::take_screenshot(page.test.app, "bench", page.folder, std::nullopt);
    if (!info) return state.SkipWithError(info.error().c_str());
    total_ms += std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    ++shots;
  }
  state.counters["ms_per_shot"] = total_ms / shots;
}
BENCHMARK(BM_TakeScreenshot)
    ->Iterations(bench::smoke() ? 1 : 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_BrowserDirect(benchmark::State& state) {
  Page page;
  const auto browser = preview::shot::find_chrome();
  // The url stays empty when the page could not be served.
  if (!browser || page.url.empty()) return state.SkipWithError("no browser or page");
  support::TempDir work{"shot-bench-direct"};
  double total_ms = 0;
  int shots = 0;
  for (auto _ : state) {
    // A new profile for each picture, so none starts with what an earlier one left behind.
    const fs::path profile = work / fmt::format("profile-{}", shots);
    std::string command = browser->string();
    // Quoted because the command goes through a shell, where a space in a path would split the
    // argument.
    for (const auto& arg : preview::shot::common_args(profile))
      command += " '" + arg + "'";
    command += fmt::format(" '--screenshot={}' '{}' >/dev/null 2>&1", (work / "out.png").string(),
                           page.url);
    const auto began = Clock::now();
    // system returns when the shell has ended, so the time includes the shell's start and the
    // browser's exit.
    if (std::system(command.c_str()) != 0) return state.SkipWithError("the browser failed");
    total_ms += std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    ++shots;
    fs::remove_all(profile);
  }
  state.counters["ms_per_shot"] = total_ms / shots;
}
BENCHMARK(BM_BrowserDirect)
    ->Iterations(bench::smoke() ? 1 : 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
