// A child program that a test talks to while it runs: lines written to its
// standard input, its standard output read as lines as they come, every wait
// bounded. Destroying it kills the child's process group.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace support {

class LiveProcess {
public:
  // Starts argv[0] with this process's environment, `env` (NAME=value)
  // replacing or adding entries, in a process group of its own.
  explicit LiveProcess(const std::vector<std::string>& argv,
                       const std::vector<std::string>& env = {});
  ~LiveProcess();
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;

  void write(std::string_view text);
  void close_input();

  // The next output line not yet taken, waiting at most `timeout`.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout);
  // Takes lines until one satisfies `match` (returned) or `timeout` passes.
  std::optional<std::string> wait_for(const std::function<bool(const std::string&)>& match,
                                      std::chrono::milliseconds timeout);
  // Every line read so far, taken or not.
  std::vector<std::string> lines() const;

  // The exit status once the child has ended, or nullopt after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }

private:
  void read_loop(int fd);

  pid_t pid_ = -1;
  int input_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> all_;
  std::size_t taken_ = 0;
  bool eof_ = false;
  std::thread reader_;
};

} // namespace support
