/*
 * Runs a child process whose stdin and stdout stay open to the test while a reader thread cuts
 * stdout into lines. The thread appends to all_ under mutex_ and signals cv_. next_line and
 * wait_for move through that list with taken_, whereas lines copies it and takes nothing. The
 * destructor closes the input, kills a child not yet reaped and then joins the thread.
 */
#include "support/live_process.h"

#include "spawn_child.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace support {

LiveProcess::LiveProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env) {
  // With SIGPIPE ignored, writing to a child that has ended returns an error instead of killing
  // the test process.
  static const bool ignore_sigpipe = (std::signal(SIGPIPE, SIG_IGN), true);
  (void)ignore_sigpipe;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  try {
    pid_ = detail::spawn_child(argv, env, in[0], out[1], -1, /*own_group=*/true);
  } catch (...) {
    // No destructor runs for a constructor that throws, so all four pipe ends are closed here.
    for (int fd : {in[0], in[1], out[0], out[1]})
      ::close(fd);
    throw;
  }
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  // The thread now owns out[0] and closes it. It sees end of file only because this process has
  // already closed its copy of out[1].
  reader_ = std::thread(&LiveProcess::read_loop, this, out[0]);
}

LiveProcess::~LiveProcess() {
  close_input();
  // Once status_ is set the child is reaped and its number may be reused, so no signal is sent.
  // The negative number reaches the whole group, which relies on own_group above.
  if (!status_) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
}

// Keeps an unfinished line between reads: "ab\ncd" followed by "e\n" gives "ab" and "cde".
void LiveProcess::read_loop(int fd) {
  std::string partial;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buffer, std::size_t(n));
    std::size_t nl;
    while ((nl = partial.find('\n')) != std::string::npos) {
      std::lock_guard lock(mutex_);
      all_.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
      cv_.notify_all();
    }
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  // Output that ends without a newline still counts as a last line.
  if (!partial.empty()) all_.push_back(partial);
  eof_ = true;
  cv_.notify_all();
}

void LiveProcess::write(std::string_view text) {
  while (!text.empty() && input_ >= 0) {
    const ssize_t n = ::write(input_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.remove_prefix(std::size_t(n));
  }
}

void LiveProcess::close_input() {
  if (input_ >= 0) ::close(input_);
  // Makes a second close harmless and turns later writes into no-ops.
  input_ = -1;
}

std::optional<std::string> LiveProcess::next_line(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [&] { return taken_ < all_.size() || eof_; }))
    return std::nullopt;
  // Reached at end of output with nothing left, so an empty result can mean either that or a
  // timeout. Lines still queued at the end are handed out first.
  if (taken_ == all_.size()) return std::nullopt;
  return all_[taken_++];
}

std::optional<std::string>
LiveProcess::wait_for(const std::function<bool(const std::string&)>& match,
                      std::chrono::milliseconds timeout) {
  // One deadline covers all lines tried; those that do not match are taken as well.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = next_line(left);
    if (!line) return std::nullopt;
    if (match(*line)) return line;
  }
}

std::vector<std::string> LiveProcess::lines() const {
  std::lock_guard lock(mutex_);
  return all_;
}

std::optional<int> LiveProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // A child can be reaped only once, so the result is kept for later calls. Death by a signal
      // is reported as in a shell: SIGKILL, number 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

} // namespace support
