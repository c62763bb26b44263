// The real program started under Xvfb with CORVANTHIS_START_TRACE=1: its
// start's milestones on standard error, once each, in order: the first drawn
// page (the HTML's copy) comes before the live page's first frame.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/live_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string program = std::string(CORVANTHIS_BINARY_DIR) + "/src/shell/corvanthis";

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines)
    text += line + "\n";
  return text;
}

TEST(StartTrace, PrintsMainGtkLoadFirstFrameAndFirstRenderInOrder) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  support::TempDir dir("corvanthis-start-trace");
  fs::create_directories(dir / "home");
  // Standard error joins standard output, where the test reads lines.
  support::LiveProcess app({"/bin/sh", "-c", "exec \"$0\" 2>&1", program},
                           {"CORVANTHIS_START_TRACE=1", "HOME=" + (dir / "home").string(),
                            "XDG_DATA_HOME=" + (dir / "share").string(),
                            "XDG_CONFIG_HOME=" + (dir / "config").string()});
  auto last = app.wait_for(
      [](const std::string& line) { return line.starts_with("start-trace first-render "); }, 60s);
  ASSERT_TRUE(last) << joined(app.lines());

  const std::regex form(R"(start-trace ([a-z-]+) (\d+) ms)");
  std::vector<std::string> points;
  std::vector<long> times;
  long previous = -1;
  for (const auto& line : app.lines()) {
    if (!line.starts_with("start-trace")) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    long ms = std::stol(m[2]);
    EXPECT_GE(ms, previous) << joined(app.lines());
    previous = ms;
    points.push_back(m[1]);
    times.push_back(ms);
  }
  EXPECT_EQ(points, (std::vector<std::string>{"main", "gtk-ready", "load-committed", "first-frame",
                                              "first-render"}))
      << joined(app.lines());
  // Counted from exec, not from boot: main comes within moments.
  ASSERT_FALSE(times.empty());
  EXPECT_LT(times.front(), 5000) << joined(app.lines());
}

} // namespace
