// A child process as a move-only value: started by argument vector into a
// process group of its own, standard input from /dev/null, both outputs
// drained by a reader thread of the child's into capped buffers. Destroying a child that was not
// reaped kills its whole group and reaps it.
//
// The reader ends when both pipes reach end of file; when a process the
// child started keeps a pipe open, the reader outlives the child value and
// frees its buffers when the pipes finally close.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace proc {

struct Options {
  std::string program; // a name without "/" is looked up on the PATH
  std::vector<std::string> args;
  std::filesystem::path dir; // empty: the caller's working folder
  // Set over the inherited environment, in order.
  std::vector<std::pair<std::string, std::string>> env;
  // Bytes kept per stream; a reader still drains its pipe past them.
  std::size_t max_output = 8 * 1024 * 1024;
  // When set, every chunk of either stream goes here, in arrival order, from
  // the reader thread, and nothing is kept for `collect`.
  std::function<void(std::string_view)> sink = {};
};

struct StartError {
  bool not_found = false; // the program is not on the PATH (or not executable)
  std::string message;    // the system's error text
};

struct Exit {
  bool exited = false; // ended by exit() rather than by a signal
  int code = -1;
  int signal = 0;
  bool success() const { return exited && code == 0; }
};

// What one stream delivered.
struct Output {
  std::string bytes;
  bool cut = false;      // more than `max_output` arrived; the rest was dropped
  bool complete = false; // the stream reached its end before the collection limit
};

class Child {
public:
  static std::expected<Child, StartError> spawn(const Options& options);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  int pid() const { return pid_; }

  // Waits at most `timeout` for the child to end (on a pidfd where the
  // system has one); nothing while it still runs. The error is the system's.
  std::expected<std::optional<Exit>, std::string> wait_for(std::chrono::milliseconds timeout);
  // Sends SIGKILL to the whole process group, then reaps the child.
  Exit kill_group();

  // Waits at most `limit` for each stream's end in turn (standard output
  // first), then copies what each has read.
  std::pair<Output, Output> collect(std::chrono::milliseconds limit);

private:
  struct Stream;
  Child() = default;
  std::expected<std::optional<Exit>, std::string> reap(bool block);

  int pid_ = -1;
  int pidfd_ = -1;
  std::optional<Exit> exit_;
  std::shared_ptr<Stream> out_, err_;
};

// Writes all `size` bytes to `fd`, retrying short and interrupted writes;
// 0, or the errno of the failure.
int write_all(int fd, const void* data, std::size_t size);

// The path a program name starts from, by the PATH of `env` (when it sets
// one) or of this process; nothing when none is executable.
std::optional<std::filesystem::path>
find_program(const std::string& program,
             const std::vector<std::pair<std::string, std::string>>& env = {});

} // namespace proc
