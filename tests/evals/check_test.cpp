#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/bwrap.h"
#include "evals/check.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using evals::run_check;

struct Case {
  std::string command;
  bool passed;
  std::optional<int> exit;
  std::string output;
};

TEST(CheckRunner, ExitStatusAndTrimmedOutput) {
  SKIP_WITHOUT_BWRAP();
  support::TempDir dir;
  const std::vector<Case> cases = {
      {"exit 0", true, 0, ""},
      {"printf 'ok\\n'", true, 0, "ok"},
      {"echo failing; exit 3", false, 3, "failing"},
      {"echo out; echo err >&2; echo out2", true, 0, "out\nerr\nout2"},
  };
  for (const auto& c : cases) {
    auto outcome = run_check(dir.path(), c.command, 20s);
    EXPECT_EQ(outcome.passed, c.passed) << c.command;
    EXPECT_EQ(outcome.exit, c.exit) << c.command;
    EXPECT_EQ(outcome.output, c.output) << c.command;
  }
  // bwrap is the check's process and reports a shell killed by a signal as
  // 128 plus the signal: never a pass.
  auto killed = run_check(dir.path(), "kill -9 $$", 20s);
  EXPECT_FALSE(killed.passed);
  EXPECT_EQ(killed.exit, 137);
}

TEST(CheckRunner, EnvironmentIsExactlyTheSixVariables) {
  SKIP_WITHOUT_BWRAP();
  support::TempDir dir;
  auto outcome = run_check(dir.path(),
                           "tr '\\0' '\\n' < /proc/$$/environ | cut -d= -f1 | sort | tr '\\n' ' '; "
                           "pwd; bash -c 'echo $LC_ALL' 2>&1",
                           20s);
  ASSERT_TRUE(outcome.passed) << outcome.output;
  EXPECT_EQ(outcome.output, "HOME LANG LC_ALL PATH PYTHONDONTWRITEBYTECODE TMPDIR " +
                                fs::canonical(dir.path()).string() + "\nen_US.UTF-8");
}

TEST(CheckRunner, WritesOutsideTheFolderAndTempAndConnectionsFail) {
  SKIP_WITHOUT_BWRAP();
  support::TempDir dir;
  support::TempDir outside_parent("corvanthis-outside");
  // A folder outside both the check folder and TMPDIR.
  support::TempDir tmp("corvanthis-tmp");
  support::EnvGuard guard("TMPDIR", tmp.path().string());
  const fs::path outside = outside_parent / "nope.txt";
  auto write = run_check(dir.path(), "echo x > '" + outside.string() + "'", 20s);
  EXPECT_FALSE(write.passed);
  EXPECT_FALSE(fs::exists(outside));
  auto inside = run_check(dir.path(), "echo x > here.txt && echo y > \"$TMPDIR/t.txt\"", 20s);
  EXPECT_TRUE(inside.passed) << inside.output;

  // A listener on the host's loopback is out of reach.
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);
  auto connect = run_check(dir.path(),
                           "python3 -c \"import socket; socket.create_connection(('127.0.0.1', " +
                               std::to_string(port) + "), timeout=5)\"",
                           20s);
  ::close(server);
  EXPECT_FALSE(connect.passed) << connect.output;
}

TEST(CheckRunner, TimeLimitStopsWithExactlyTheMessage) {
  SKIP_WITHOUT_BWRAP();
  support::TempDir dir;
  const auto started = std::chrono::steady_clock::now();
  auto outcome = run_check(dir.path(), "sleep 5", 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_FALSE(outcome.passed);
  EXPECT_EQ(outcome.exit, std::nullopt);
  EXPECT_EQ(outcome.output, "[the check ran longer than 1 s and was stopped]");
}

TEST(CheckRunner, EndlessOutputStopsAtTheCapWithTheCapLineLast) {
  SKIP_WITHOUT_BWRAP();
  support::TempDir dir;
  support::TempDir tmp("corvanthis-tmp");
  support::EnvGuard guard("TMPDIR", tmp.path().string());
  auto outcome = run_check(dir.path(), "yes", 60s);
  EXPECT_FALSE(outcome.passed);
  EXPECT_EQ(outcome.exit, std::nullopt);
  const std::string cap = "[the check printed too much output and was stopped; output truncated]";
  ASSERT_TRUE(outcome.output.ends_with("y\n" + cap)) << outcome.output.substr(0, 100);
  EXPECT_EQ(outcome.output.size(), 2048u);
  // The log went with the check.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(CheckRunner, BackgroundProcessesEndWithTheGroup) {
  SKIP_WITHOUT_BWRAP();
  support::TempDir dir;
  const auto started = std::chrono::steady_clock::now();
  auto outcome = run_check(dir.path(), "sleep 97 & exit 0", 20s);
  EXPECT_TRUE(outcome.passed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  std::this_thread::sleep_for(100ms);
  EXPECT_NE(std::system("pgrep -f 'sleep [9]7' >/dev/null"), 0);
}

TEST(CheckRunner, TailKeepsTheLast2048Characters) {
  EXPECT_EQ(evals::tail("  \n" + std::string(2048, 'a') + "\n "), std::string(2048, 'a'));
  EXPECT_EQ(evals::tail("b" + std::string(2048, 'a')), std::string(2048, 'a'));
  // Characters, not bytes.
  std::string wide;
  for (int i = 0; i < 2049; ++i)
    wide += "é";
  EXPECT_EQ(evals::tail(wide).size(), 2048u * 2);
}

TEST(CheckRunner, MissingBwrapIsAStartFailure) {
  support::TempDir bin;
  for (const char* tool : {"sh", "env"})
    fs::create_symlink(std::string("/bin/") + tool, bin / tool);
  support::TempDir tmp("corvanthis-tmp");
  support::EnvGuard tmpdir("TMPDIR", tmp.path().string());
  support::EnvGuard path("PATH", bin.path().string());
  auto outcome = run_check(bin.path(), "exit 0", 5s);
  EXPECT_FALSE(outcome.passed);
  EXPECT_EQ(outcome.exit, std::nullopt);
  EXPECT_EQ(outcome.output,
            "could not start the check: bwrap is not installed (or is not on the PATH).");
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

} // namespace
