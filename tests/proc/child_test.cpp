// Starting children on the spawner thread, on real processes.
#include "proc/child.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// The value of a /proc/<pid>/status line such as "SigBlk:\t0000000000000000".
std::string status_field(int pid, const std::string& key) {
  std::istringstream status(support::read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key + ":"))
      return line.substr(line.find_first_not_of(" \t", key.size() + 1));
  return {};
}

// Sets signal `signal`'s disposition with the system call, which also reaches
// the signals the C library keeps for itself; gives the old one back.
struct KernelAction {
  unsigned long handler = 0, flags = 0, restorer = 0, mask = 0;
};
KernelAction set_disposition(int signal, KernelAction action) {
  KernelAction old;
  ::syscall(SYS_rt_sigaction, signal, &action, &old, sizeof action.mask);
  return old;
}

// The process group id, the fifth field of /proc/<pid>/stat.
int group_of(int pid) {
  const std::string stat = support::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string state;
  int parent = 0, group = 0;
  rest >> state >> parent >> group;
  return group;
}

TEST(Spawn, AChildHasItsOwnGroupAndNoSignalHeldOrIgnored) {
  const auto ignored = std::signal(SIGUSR2, SIG_IGN);
  // A parent may leave ignored even a signal the C library keeps for itself.
  const int reserved = 32; // the C library's thread-cancellation signal
  const auto reserved_was =
      set_disposition(reserved, {.handler = reinterpret_cast<unsigned long>(SIG_IGN)});
  std::optional<proc::Child> child;
  // From a thread that holds SIGUSR1: the spawner does not pass it on.
  std::thread([&] {
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &held, nullptr);
    if (auto started = proc::Child::spawn({.program = "sleep", .args = {"30"}}))
      child = std::move(*started);
  }).join();
  std::signal(SIGUSR2, ignored);
  set_disposition(reserved, reserved_was);
  ASSERT_TRUE(child);
  EXPECT_EQ(group_of(child->pid()), child->pid());
  EXPECT_EQ(status_field(child->pid(), "SigBlk"), "0000000000000000");
  EXPECT_EQ(status_field(child->pid(), "SigIgn"), "0000000000000000");
  EXPECT_EQ(status_field(child->pid(), "PPid"), std::to_string(::getpid()));
  auto exit = child->kill_group();
  EXPECT_EQ(exit.signal, SIGKILL);
}

// Descriptors this process was started with (9 here) stay out of a child;
// the kept ones reach it at their numbers.
TEST(Spawn, AChildGetsTheStandardStreamsAndItsKeptDescriptorsOnly) {
  support::TempDir dir;
  const auto target = dir / "nine";
  const int file = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::dup2(file, 9), 9);
  ::close(file);
  int kept[2];
  ASSERT_EQ(::pipe2(kept, O_CLOEXEC), 0);
  auto child =
      proc::Child::spawn({.program = "sh",
                          .args = {"-c", "echo X >&9; echo K >&" + std::to_string(kept[1])},
                          .keep_fds = {kept[1]}});
  ::close(9);
  ::close(kept[1]);
  ASSERT_TRUE(child);
  char buffer[8] = {};
  EXPECT_EQ(::read(kept[0], buffer, sizeof buffer), 2);
  EXPECT_EQ(std::string(buffer), "K\n");
  ::close(kept[0]);
  (void)child->wait_ended();
  EXPECT_EQ(support::read_file(target), "");
}

TEST(Spawn, WhatFailsInTheChildIsASpawnError) {
  support::TempDir dir;
  support::write_file(dir / "garbage", "\x7f\x01 not a program");
  ::chmod((dir / "garbage").c_str(), 0755);
  struct Case {
    proc::Options options;
    std::string message;
  } cases[] = {
      {{.program = "true", .dir = dir / "gone"}, "No such file or directory"},
      {{.program = (dir / "garbage").string()}, "Exec format error"},
  };
  for (const auto& c : cases) {
    auto child = proc::Child::spawn(c.options);
    ASSERT_FALSE(child) << c.options.program;
    EXPECT_FALSE(child.error().not_found);
    EXPECT_EQ(child.error().message, c.message);
  }
}

TEST(Spawn, ManyThreadsStartChildrenAtOnce) {
  std::atomic<int> succeeded = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto child = proc::Child::spawn({.program = "sh", .args = {"-c", "exit 3"}});
        if (!child) continue;
        auto exit = child->wait_for(10s);
        if (exit && *exit && (*exit)->code == 3) ++succeeded;
      }
    });
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(succeeded, 200);
}

// A leader that exits while a process it started holds its output: one
// limit covers both streams, the group is killed when one is still open, and
// a child holding neither is answered at once and left alone.
TEST(Collect, OneLimitForBothStreamsAndAHeldStreamEndsTheGroup) {
  support::TempDir dir;
  struct Case {
    const char* name;
    const char* redirect; // of the process left behind
    bool out_complete, err_complete;
  } cases[] = {
      {"stdout", "2>/dev/null", false, true},
      {"stderr", ">/dev/null", true, false},
      {"both", "", false, false},
      {"neither", ">/dev/null 2>&1", true, true},
  };
  constexpr auto kLimit = 400ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pid_file = dir / c.name;
    auto child = proc::Child::spawn(
        {.program = "/bin/sh",
         .args = {"-c", fmt::format("echo out; echo err >&2; sleep 30 {} & echo $! > '{}'",
                                    c.redirect, pid_file.string())}});
    ASSERT_TRUE(child);
    auto exit = child->wait_for(5s);
    ASSERT_TRUE(exit && *exit);
    EXPECT_TRUE((*exit)->success());
    const auto start = std::chrono::steady_clock::now();
    auto [out, err] = child->collect(kLimit);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out.bytes, "out\n");
    EXPECT_EQ(err.bytes, "err\n");
    EXPECT_EQ(out.complete, c.out_complete);
    EXPECT_EQ(err.complete, c.err_complete);
    const int sleeper = std::stoi(support::read_file(pid_file));
    if (c.out_complete && c.err_complete) {
      EXPECT_LT(took, 200ms);
      EXPECT_FALSE(support::process_ends(sleeper, 100ms)); // not ours to end
      ::kill(sleeper, SIGKILL);
    } else {
      EXPECT_GE(took, kLimit);
      EXPECT_LT(took, kLimit + 300ms); // one limit, not one per stream
      EXPECT_TRUE(support::process_ends(sleeper)) << "the group was not killed";
    }
    // Whatever happened, the leader's own end is what the child answers.
    EXPECT_TRUE(child->kill_group().success());
  }
}

TEST(LineReader, AnOverlongLineIsHandedOutAtOnceAndItsRestDropped) {
  auto child = proc::Child::spawn(
      {.program = "sh",
       .args = {"-c",
                "printf 'ab\\r\\n0123456789'; read x; printf 'more\\nnext\\n0123456789\\nlast'"},
       .streaming = true});
  ASSERT_TRUE(child);
  auto input = child->take_input();
  auto output = child->take_output(8);
  const auto next = [&] {
    auto line = output.next_line(3);
    return line ? line->text + (line->overlong ? " (overlong)" : "") : std::string("(end)");
  };
  EXPECT_EQ(next(), "ab");
  // Before the rest of the line exists.
  auto overlong = std::async(std::launch::async, next);
  const bool at_once = overlong.wait_for(5s) == std::future_status::ready;
  ASSERT_EQ(input.write_all("go\n", 1s).status, proc::Input::Written::Ok);
  EXPECT_TRUE(at_once);
  EXPECT_EQ(overlong.get(), "012 (overlong)");
  EXPECT_EQ(next(), "next");
  EXPECT_EQ(next(), "012 (overlong)"); // whole in one read
  EXPECT_EQ(next(), "last");
  EXPECT_EQ(next(), "(end)");
}

} // namespace
