/*
 * Drives the claude runner through a fake program placed first on PATH, whose behaviour is picked
 * with FAKE_CLAUDE environment variables that the child inherits. A request gives back either the
 * printed text or an error sentence, and the checks cover the command line, failing exits, the 4
 * MiB limit, cancelling and the search for the program. The environment guards must be in place
 * before a request starts, since the fake reads them. The cancel test also follows the process ids
 * that the fake writes to a folder.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <thread>

#include "sprites/claude.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// PATH holding only the fake claude (and the system's tools it uses).
struct FakePath {
  support::EnvGuard path{"PATH", std::string(FAKE_CLAUDE_DIR) + ":/usr/bin:/bin"};
};

// Signal 0 sends nothing and just asks whether the process exists. One that has ended but is not
// yet reaped still answers, so its state is read from /proc and Z counts as gone.
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The program name stands in brackets and may itself hold spaces or brackets, so the last one is
  // the anchor: in "7 (a) b) Z 1" the state is two characters after it.
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(SpritesClaude, RunsTheProgramWithTheFixedArguments) {
  FakePath fake;
  support::EnvGuard mode("FAKE_CLAUDE", "args");
  auto out = sprites::sprites_ask_claude("--model opus");
  ASSERT_TRUE(out) << out.error();
  // The prompt comes after "--", so a prompt that looks like an option stays one plain argument.
  const std::string expected_args = "[--print]\n[--output-format]\n[text]\n[--tools]\n[]\n"
                                    "[--strict-mcp-config]\n[--model]\n[sonnet]\n[--]\n"
                                    "[--model opus]\n";
  EXPECT_TRUE(out->ends_with(expected_args)) << *out;
  EXPECT_NE(out->find("cwd=" + fs::temp_directory_path().string() + "\n"), std::string::npos)
      << *out;
  EXPECT_NE(out->find("path=/opt/homebrew/bin:/usr/local/bin:" FAKE_CLAUDE_DIR ":/usr/bin:/bin\n"),
            std::string::npos)
      << *out;
  EXPECT_TRUE(sprites::sprites_ask_claude("")->ends_with("[--]\n[]\n"));
}

TEST(SpritesClaude, FailedExits) {
  FakePath fake;
  {
    support::EnvGuard mode("FAKE_CLAUDE", "answer-then-fail");
    EXPECT_EQ(sprites::sprites_ask_claude("p").value(), "{\"name\":\"Cat\"}\n");
  }
  support::EnvGuard mode("FAKE_CLAUDE", "stderr-only");
  auto out = sprites::sprites_ask_claude("p");
  ASSERT_FALSE(out);
  const std::string prefix = "claude exited with exit status: 1: Error: Bearer [redacted] failed; ";
  EXPECT_TRUE(out.error().starts_with(prefix)) << out.error();
  EXPECT_EQ(out.error().find("abc.def"), std::string::npos) << out.error();
  // After the prefix exactly 400 bytes of error text are kept.
  EXPECT_EQ(out.error().size(), std::string("claude exited with exit status: 1: ").size() + 400);
}

// The most this process was resident at any time, in bytes.
std::size_t peak_resident() {
  // The figure is in kB: "VmHWM: 2048 kB" gives 2,097,152.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

TEST(SpritesClaude, AnAnswerPastFourMebibytesEndsTheProgramAndIsNotUsed) {
  FakePath fake;
  support::EnvGuard mode("FAKE_CLAUDE", "flood");
  constexpr std::size_t kCap = 4 * 1024 * 1024;
  {
    support::EnvGuard bytes("FAKE_CLAUDE_BYTES", std::to_string(kCap));
    auto whole = sprites::sprites_ask_claude("p");
    ASSERT_TRUE(whole) << whole.error();
    // Compared as a bool, so a failure prints the size and not two 4 MiB strings.
    EXPECT_TRUE(*whole == std::string(kCap, 'a')) << whole->size();
  }
  const std::string sentence = "claude printed more than 4 MiB, so its answer was not used.";
  // An unexpected success becomes a text such as "4194305 bytes", which then fails the comparison
  // with the sentence.
  auto refused = [&] {
    auto out = sprites::sprites_ask_claude("p");
    return out ? std::to_string(out->size()) + " bytes" : out.error();
  };
  {
    support::EnvGuard bytes("FAKE_CLAUDE_BYTES", std::to_string(kCap + 1));
    EXPECT_EQ(refused(), sentence);
  }
  // 50 MB from a program that ignores the closed pipe and then lingers: only
  // the kill ends it in time.
  support::EnvGuard bytes("FAKE_CLAUDE_BYTES", "50000000");
  support::EnvGuard linger("FAKE_CLAUDE_LINGER", "60");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(refused(), sentence);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_LT(peak_resident(), 100u * 1024 * 1024);
}

TEST(SpritesClaude, CancelStopsEveryWaitingRequestAndItsProcesses) {
  FakePath fake;
  support::TempDir pids;
  support::EnvGuard mode("FAKE_CLAUDE", "sleep");
  support::EnvGuard where("FAKE_CLAUDE_PIDS", pids.path().string());
  sprites::cancel().fire(); // nothing waits: no effect on later requests
  auto a = std::async(std::launch::async, [] { return sprites::sprites_ask_claude("a"); });
  auto b = std::async(std::launch::async, [] { return sprites::sprites_ask_claude("b"); });
  std::vector<pid_t> started;
  // Waits up to 5 seconds for two files of two ids. The list is rebuilt each round so that no id
  // counts twice, and a half-written file is skipped until it can be read.
  for (int i = 0; i < 500 && started.size() < 4; ++i) {
    std::this_thread::sleep_for(10ms);
    started.clear();
    for (const auto& entry : fs::directory_iterator(pids.path())) {
      std::ifstream in(entry.path());
      pid_t shell = 0, child = 0;
      if (in >> shell >> child) started.insert(started.end(), {shell, child});
    }
  }
  ASSERT_EQ(started.size(), 4u);
  std::this_thread::sleep_for(100ms); // both are now waiting
  sprites::cancel().fire();
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(a.get().error(), "stopped");
  EXPECT_EQ(b.get().error(), "stopped");
  for (pid_t pid : started) {
    // A killed process may take a moment to go, so each gets up to 2 seconds.
    for (int i = 0; i < 200 && !gone(pid); ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone(pid)) << pid;
  }
}

TEST(SpritesClaude, SearchesPathThenHomeFolders) {
  support::TempDir dir;
  fs::create_directories(dir / "first" / "claude"); // a folder is not the program
  support::write_file(dir / "second" / "claude", "#!/bin/sh\n");
  {
    support::EnvGuard path("PATH", (dir / "first").string() + ":" + (dir / "second").string());
    EXPECT_EQ(sprites::find_claude().value(), dir / "second" / "claude");
  }
  support::EnvGuard path("PATH", std::nullopt);
  support::EnvGuard home("HOME", std::nullopt);
  {
    support::EnvGuard profile("USERPROFILE", dir.path().string());
    auto dirs = sprites::search_dirs();
    // Without PATH and HOME, the two folders under USERPROFILE come first, then the three fixed
    // ones.
    ASSERT_EQ(dirs.size(), 5u);
    EXPECT_EQ(dirs[0], dir / ".local" / "bin");
    EXPECT_EQ(dirs[1], dir / ".claude" / "local");
  }
  support::EnvGuard profile("USERPROFILE", std::nullopt);
  EXPECT_EQ(sprites::search_dirs(),
            (std::vector<fs::path>{"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}));
  // An installed claude in these folders would be found and started, so the message is checked
  // where neither has one.
  if (!fs::exists("/usr/bin/claude") && !fs::exists("/usr/local/bin/claude")) {
    EXPECT_EQ(sprites::sprites_ask_claude("p").error(),
              "The claude CLI was not found (looked in PATH, ~/.local/bin, /opt/homebrew/bin, "
              "/usr/local/bin).");
  }
}

} // namespace
