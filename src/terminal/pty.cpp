/*
 * Starts a program on a new pseudo-terminal and learns whether its exec succeeded. The parent
 * forks and then waits on a close-on-exec pipe: a successful exec closes the child's end, so end
 * of file means that the program runs, while a number read from it is the errno of the step that
 * failed. The remaining functions prepare the environment for such a start or act on the
 * controlling descriptor it returned.
 */
#include "terminal/pty.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

extern char** environ;

namespace terminal::pty {
namespace {

// The result borrows the strings' memory, so `items` must stay alive and unchanged while it is
// used. Both arrays are built before the fork, as the child may not allocate.
std::vector<char*> pointers(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& item : items)
    out.push_back(const_cast<char*>(item.c_str()));
  out.push_back(nullptr);
  return out;
}

// Reports errno to the parent and ends the child.
[[noreturn]] void fail_child(int report) {
  const int code = errno;
  ssize_t ignored = ::write(report, &code, sizeof code);
  (void)ignored;
  ::_exit(127);
}

// Child side of the fork: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(const Spec& spec, char* const* argv, char* const* envp, int report) {
  // Dispositions set to ignore (SIGPIPE in this program) survive exec.
  for (int sig = 1; sig < NSIG; ++sig)
    ::signal(sig, SIG_DFL);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nothing of this process leaks into the shell but the terminal.
  if (report > 3) ::close_range(3, unsigned(report - 1), 0);
  ::close_range(unsigned(report + 1), ~0U, 0);
  if (::chdir(spec.cwd.c_str()) != 0) fail_child(report);
  ::execve(spec.program.c_str(), argv, envp);
  fail_child(report);
}

std::string cause(int code) {
  return std::error_code(code, std::system_category()).message();
}

} // namespace

// Names are compared up to the equals sign, so an override TERM=dumb replaces TERM=xterm but
// leaves TERMINFO=/x alone.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
  std::vector<std::string> out;
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text = *entry;
    bool replaced = false;
    for (const auto& o : overrides)
      if (name_of(o) == name_of(text)) replaced = true;
    if (!replaced) out.emplace_back(text);
  }
  out.insert(out.end(), overrides.begin(), overrides.end());
  return out;
}

std::expected<Child, Failure> spawn(const Spec& spec) {
  auto argv = pointers(spec.args);
  auto envp = pointers(spec.env);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(Failure{Stage::Open, cause(errno)});
  winsize size{.ws_row = spec.rows, .ws_col = spec.cols, .ws_xpixel = 0, .ws_ypixel = 0};
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) {
    // Saved first, because the closes below may change errno.
    const int code = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(Failure{Stage::Open, cause(code)});
  }
  if (pid == 0) exec_child(spec, argv.data(), envp.data(), report[1]);

  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::close(report[1]);
  int code = 0;
  ssize_t n;
  // The parent's write end must be closed by now, or this read would never see end of file after a
  // successful exec.
  do {
    n = ::read(report[0], &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // The child has reported and is exiting, so the wait is short and leaves no zombie.
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(master);
    return std::unexpected(Failure{Stage::Start, cause(code)});
  }
  return Child{.master = master, .pid = pid};
}

std::expected<void, std::string> resize(int master, std::uint16_t rows, std::uint16_t cols) {
  winsize size{.ws_row = rows, .ws_col = cols, .ws_xpixel = 0, .ws_ypixel = 0};
  if (::ioctl(master, TIOCSWINSZ, &size) != 0) return std::unexpected(std::string(cause(errno)));
  return {};
}

pid_t foreground_group(int master) {
  return ::tcgetpgrp(master);
}

} // namespace terminal::pty
