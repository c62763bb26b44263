// Runs one command inside the sandbox and reports how it ended: the line
// "exited N" or "signalled N" on the descriptor named by the first argument,
// which the command itself does not inherit. Exits as the command did (128
// plus the signal for a signal), so bwrap's exit code agrees with the line.
// Not dumpable, so the command (without capabilities) can neither trace it
// nor reopen its descriptors under /proc; it holds no descriptor but the
// standard streams and the status one.
//
//   corvanthis-check-reporter FD PROGRAM [ARG]...
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: corvanthis-check-reporter FD PROGRAM [ARG]...\n", stderr);
    return 2;
  }
  const int fd = std::atoi(argv[1]);
  if (fd <= 2 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    std::fputs("corvanthis-check-reporter: the status descriptor is not open\n", stderr);
    return 2;
  }
  if (::prctl(PR_SET_DUMPABLE, 0) != 0 ||
      (fd > 3 && ::syscall(SYS_close_range, 3, fd - 1, 0) != 0) ||
      ::syscall(SYS_close_range, fd + 1, ~0U, 0) != 0) {
    std::fprintf(stderr, "corvanthis-check-reporter: %s\n", std::strerror(errno));
    return 2;
  }
  // The caller's working folder name would be wrong in here; the shell finds
  // its own.
  ::unsetenv("PWD");
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::fprintf(stderr, "corvanthis-check-reporter: %s\n", std::strerror(errno));
    return 2;
  }
  if (pid == 0) {
    ::execvp(argv[2], argv + 2);
    std::fprintf(stderr, "%s: %s\n", argv[2], std::strerror(errno));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return 2;
  const bool signalled = WIFSIGNALED(status);
  const int number = signalled ? WTERMSIG(status) : WEXITSTATUS(status);
  const std::string line = (signalled ? "signalled " : "exited ") + std::to_string(number) + "\n";
  while (::write(fd, line.data(), line.size()) < 0 && errno == EINTR) {
  }
  return signalled ? 128 + number : number;
}
