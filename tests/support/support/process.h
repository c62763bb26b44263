// Runs a child program for a test: feeds its standard input, collects its
// output and exit status, with a time-out.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace support {

struct ProcessResult {
  int exit_code = -1; // valid when !signaled
  int signal = 0;     // the terminating signal, or 0
  bool timed_out = false;
  std::string out;
  std::string err;
  long max_rss_kb = 0; // the child's peak resident memory, sampled while it runs
};

struct ProcessOptions {
  std::string input;
  bool close_stdout_early = false; // close our read end of stdout at once
  std::vector<std::string> env;    // NAME=value entries, replacing inherited ones
  std::chrono::milliseconds timeout{30'000};
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Whether no process of the group `pgid` is left within `timeout` (its
// killed members are reaped by the system a moment after they die).
bool group_ends(int pgid, std::chrono::milliseconds timeout = std::chrono::seconds(3));
// Whether process `pid` is gone, or left only as a zombie, within `timeout`.
bool process_ends(int pid, std::chrono::milliseconds timeout = std::chrono::seconds(3));

// Path of a program built in this build tree, e.g. "src/shell/corvanthis".
std::string built_program(const std::string& relative);

// More runnable work than half the processors over the last minute: timing
// limits mean little then. A window test's page, web engine and core each
// want a processor at once, and the minute's average lags a burst of tests.
bool machine_is_busy();

} // namespace support
