// Runs a child program for a test: feeds its standard input, collects its
// output and exit status, with a time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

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
  std::vector<std::string> env;    // NAME=value entries, replacing ours of that name
  std::chrono::milliseconds timeout{30'000};
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A child that a test talks to line by line: input written when the test
// chooses, output lines collected as they arrive with their arrival times.
// The destructor kills a child still running.
class LiveProcess {
public:
  struct Line {
    std::string text;
    std::chrono::steady_clock::time_point at;
  };
  LiveProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~LiveProcess();
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;

  void send(std::string_view line); // adds the line feed
  void close_input();
  // The next output line not yet taken; nothing on time-out or end of output.
  std::optional<Line> next_line(std::chrono::milliseconds timeout);
  // Takes lines until one starts with `prefix`.
  std::optional<Line> line_starting(std::string_view prefix, std::chrono::milliseconds timeout);
  std::vector<Line> lines() const; // every line so far
  // Closes the input and waits for the exit (killing the child at the time-out).
  ProcessResult finish(std::chrono::milliseconds timeout);

private:
  pid_t pid_ = -1;
  int in_fd_ = -1;
  bool reaped_ = false;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Line> lines_;
  std::size_t taken_ = 0;
  bool ended_ = false;
  std::string err_;
  std::thread out_reader_, err_reader_;
};

// Path of a program built in this build tree, e.g. "src/shell/corvanthis".
std::string built_program(const std::string& relative);

} // namespace support
