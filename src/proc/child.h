// A child process as a move-only value: started by argument vector into a
// process group of its own, killed by the kernel when this process ends (and
// its group with it, by the watcher, when one runs). By default standard
// input is /dev/null and both outputs are drained by a reader thread of the
// child's into capped buffers; a streaming child instead hands its three
// pipes to the caller (`take_input`, `take_output`, `take_errors`) for a line
// protocol with a long-lived program. A child given `input` reads it from a
// pipe that the reader thread fills alongside draining both outputs.
// Destroying a child that was not reaped kills its whole group and reaps it.
//
// The leader's end is observed without reaping it; a child whose outputs are
// drained is reaped only once both have ended or its group was killed, so
// its group id stays its own (and registered with the watcher) while a
// process it started still holds an output. The reader ends when both pipes
// reach end of file; when such a process escaped the group, the reader
// outlives the child value and frees its buffers when the pipes close.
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

#include <spawn.h>

namespace proc {

// The most bytes one argument or one environment string ("NAME=value") may
// hold, its NUL included (the kernel's MAX_ARG_STRLEN): a longer one fails
// the start with "Argument list too long".
inline constexpr std::size_t kMaxArgBytes = 131072;

struct Options {
  std::string program; // a name without "/" is looked up on the PATH
  std::vector<std::string> args;
  std::filesystem::path dir; // empty: the caller's working folder
  // Set over the inherited environment, in order.
  std::vector<std::pair<std::string, std::string>> env;
  // Inherited variables left out of the child's environment.
  std::vector<std::string> unset;
  // Bytes kept per stream; a reader still drains its pipe past them.
  std::size_t max_output = 8 * 1024 * 1024;
  // Stop reading standard output once `max_output` bytes are kept: the pipe
  // is closed, so the child's further writes fail (SIGPIPE) and it ends early.
  bool stop_output_when_full = false;
  // Streaming: all three standard streams are pipes the caller takes.
  bool streaming = false;
  // When set, every chunk of either stream goes here, in arrival order, from
  // the reader thread, and nothing is kept for `collect`.
  std::function<void(std::string_view)> sink = {};
  // Descriptors above the standard streams the program keeps open (ours stay
  // close-on-exec, so no other child inherits them); it gets no other one.
  std::vector<int> keep_fds = {};
  // Not streaming: standard input is a pipe holding these bytes, closed after
  // them (or once the child stops reading it, or both outputs have ended),
  // instead of /dev/null.
  std::optional<std::string> input = std::nullopt;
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

// The writing end of a streaming child's standard input. Move-only; closing
// (or destroying) it ends the child's input.
class Input {
public:
  Input() = default;
  explicit Input(int fd) : fd_(fd) {}
  Input(Input&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Input& operator=(Input&& other) noexcept;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input() { close(); }

  explicit operator bool() const { return fd_ >= 0; }
  void close();

  enum class Written { Ok, Stalled, Failed };
  struct WriteResult {
    Written status = Written::Ok;
    int error = 0; // errno of a failure
  };
  // Writes every byte, retrying short and interrupted writes; Stalled when
  // no byte moves for `stall` (the reader stopped reading).
  WriteResult write_all(std::string_view bytes, std::chrono::milliseconds stall);

private:
  int fd_ = -1;
};

// Reads one output pipe of a streaming child as lines: each ends at a line
// feed, a carriage return before it is removed, the last line may lack one.
// A line is held up to `max_line` bytes; the rest of it is dropped.
class LineReader {
public:
  LineReader() = default;
  explicit LineReader(int fd, std::size_t max_line = 64 * 1024 * 1024)
      : fd_(fd), max_line_(max_line) {}
  LineReader(LineReader&& other) noexcept;
  LineReader& operator=(LineReader&&) = delete;
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader();

  // The next line; nothing at the end of the output or on a read failure.
  // Blocks until a line is complete.
  std::optional<std::string> next();

  struct Line {
    std::string text;
    bool overlong = false; // longer than `max_line`: `text` is its start only
  };
  // As `next`, but a line longer than `max_line` is handed out as soon as it
  // is known to be, as its first `head` bytes; the rest of it is read up to
  // its line feed and dropped without being kept.
  std::optional<Line> next_line(std::size_t head);

private:
  enum class Overlong { KeepHead, HandOutAtOnce };
  static constexpr std::size_t kGrowWhole = 1024 * 1024;
  static constexpr std::size_t kMaxReserve = std::size_t{1} << 30;
  std::optional<Line> read(Overlong overlong, std::size_t head);

  int fd_ = -1;
  std::size_t max_line_ = 0;
  std::string buffer_;      // read; the bytes from head_ on not yet handed out
  std::size_t head_ = 0;    // the start of the next line in buffer_
  std::size_t scanned_ = 0; // bytes after head_ known to hold no line feed
  bool dropping_ = false;   // the current line passed max_line_
  bool ended_ = false;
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
  // system has one); nothing while it still runs. A leader whose drained
  // output is still open stays unreaped. The error is the system's.
  std::expected<std::optional<Exit>, std::string> wait_for(std::chrono::milliseconds timeout);
  // Blocks until the child has ended, without reaping it, so that its group
  // id cannot be reused before `kill_group`. The error is the system's.
  std::expected<void, std::string> wait_ended();
  // Sends SIGKILL to the whole process group, then reaps the child; its
  // answer is the leader's own end when that came first.
  Exit kill_group();

  // Waits at most `limit` in all for both streams' ends, then copies what
  // each has read. A stream still open then kills the group; otherwise a
  // leader that has ended is reaped.
  std::pair<Output, Output> collect(std::chrono::milliseconds limit);
  // Whether more than `max_output` bytes of standard output arrived so far
  // (with `stop_output_when_full`: whether its pipe was closed at the cap).
  bool output_cut() const;

  // A streaming child's pipes, each handed out once (empty afterwards, and
  // for a child that does not stream).
  Input take_input() { return Input(std::exchange(in_fd_, -1)); }
  LineReader take_output(std::size_t max_line = 64 * 1024 * 1024) {
    return LineReader(std::exchange(out_fd_, -1), max_line);
  }
  // A streaming child's standard output as a raw descriptor the caller owns.
  int take_output_fd() { return std::exchange(out_fd_, -1); }
  LineReader take_errors(std::size_t max_line = 64 * 1024 * 1024) {
    return LineReader(std::exchange(err_fd_, -1), max_line);
  }

private:
  struct Stream;
  Child() = default;
  // The leader's end, seen without reaping it.
  std::expected<std::optional<Exit>, std::string> observe(bool block);
  // Observes, and reaps a leader whose drained output has ended.
  std::expected<std::optional<Exit>, std::string> reap(bool block);
  bool output_open() const;
  void release(); // reaps an ended leader and forgets its group

  int pid_ = -1;
  int pidfd_ = -1;
  std::optional<Exit> exit_;
  bool reaped_ = false;
  std::shared_ptr<Stream> out_, err_;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1; // streaming pipes not taken yet
};

// Initialises `attr` for a child in a process group of its own, with an empty
// signal mask and every signal at its default; destroy it after the spawn.
void own_group(posix_spawnattr_t& attr);

// Writes all `size` bytes to `fd`, retrying short and interrupted writes;
// 0, or the errno of the failure.
int write_all(int fd, const void* data, std::size_t size);

// The path a program name starts from, by the PATH of `env` (when it sets
// one) or of this process; nothing when none is executable.
std::optional<std::filesystem::path>
find_program(const std::string& program,
             const std::vector<std::pair<std::string, std::string>>& env = {});

} // namespace proc
