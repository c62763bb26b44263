// A program for the watcher's tests that the test kills with SIGKILL:
//   proc_watch_helper watched|bare FOLDER
// "watched" starts the watcher first and registers FOLDER/secret (written
// first), then makes a temporary folder in FOLDER (its path in FOLDER/entry)
// holding a read-only folder and a link to FOLDER/outside. Then it starts, through proc::Child, a
// shell that starts a sleeping child of its own and writes "<shell> <sleep>" to FOLDER/pids, and a
// sleeping child from a thread that has ended by the time it prints "ready"
// (its pid in FOLDER/lone). Then it waits to be killed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "proc/child.h"
#include "proc/temp.h"
#include "proc/watcher.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::signal(SIGPIPE, SIG_IGN);
  const std::string mode = argv[1];
  const std::string folder = argv[2];
  if (mode == "watched") {
    proc::watcher::start();
    std::ofstream(folder + "/secret") << "token";
    proc::watcher::add_file(folder + "/secret");
    static auto entry = proc::temp::Entry::make(proc::temp::kSandbox, folder);
    if (!entry) return 1;
    const std::string inside = entry->path().string();
    ::mkdir((inside + "/ro").c_str(), 0700);
    std::ofstream(inside + "/ro/f") << "x";
    ::chmod((inside + "/ro").c_str(), 0555);
    ::mkdir((folder + "/outside").c_str(), 0700);
    std::ofstream(folder + "/outside/kept") << "kept";
    ::symlink((folder + "/outside").c_str(), (inside + "/link").c_str());
    std::ofstream(folder + "/entry") << inside;
  }
  auto shell = proc::Child::spawn(
      {.program = "/bin/sh",
       .args = {"-c",
                "sleep 300 & echo \"$$ $!\" > \"$0/pids.tmp\" && mv \"$0/pids.tmp\" "
                "\"$0/pids\"; wait",
                folder}});
  if (!shell) return 1;
  std::optional<proc::Child> lone;
  std::thread([&] {
    if (auto child = proc::Child::spawn({.program = "sleep", .args = {"300"}}))
      lone = std::move(*child);
  }).join();
  if (!lone) return 1;
  std::ofstream(folder + "/lone") << lone->pid();
  std::puts("ready");
  std::fflush(stdout);
  while (true)
    ::pause();
}
