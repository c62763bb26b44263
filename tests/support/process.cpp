/*
 * Runs programs to their end and reports output, exit code or signal, timeout and peak memory.
 * run_process serves the pipes from separate threads, so a child that fills one while the test is
 * busy with another cannot block both sides. The calling thread meanwhile polls for the exit and
 * samples memory, then joins the threads before it returns their output. The remaining helpers
 * locate built programs, judge the machine's load and wait for processes known only by number.
 */
#include "support/process.h"

#include "spawn_child.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace support {
namespace {

// Takes over fd and closes it at the end. It runs on its own thread, so the string must not be
// read before that thread is joined.
void drain(int fd, std::string& into) {
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0)
      into.append(buf, static_cast<std::size_t>(n));
    else if (n < 0 && errno == EINTR)
      continue;
    else
      break;
  }
  ::close(fd);
}

// VmHWM of a running process once it runs `program`; rusage would also count
// the memory the child shared with us before exec, and so would a sample taken
// before the exec.
long peak_rss_kb(pid_t pid, const std::string& program) {
  // The kernel cuts the name it reports, so the expected one is cut alike: "integration-runner"
  // becomes "integration-run".
  const std::string name =
      std::filesystem::path(program).filename().string().substr(0, 15); // the kernel's comm length
  // If the process is gone the file does not open, the loop is skipped and the result is 0.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  bool running_program = false;
  while (std::getline(status, line)) {
    // "Name:" comes before "VmHWM:" in this file, so the flag is settled by the time the memory
    // line is read.
    if (line.starts_with("Name:"))
      running_program = line.substr(line.find_first_not_of(" \t", 5)) == name;
    if (line.starts_with("VmHWM:"))
      return running_program ? std::strtol(line.c_str() + 6, nullptr, 10) : 0;
  }
  return 0;
}

} // namespace

std::string built_program(const std::string& relative) {
  return std::string(CORVANTHIS_BINARY_DIR) + "/" + relative;
}

// Compares the one-minute load average with half the hardware threads: with 8 threads, a load
// above 4 is busy. An unreadable file leaves the load at 0, which counts as idle.
bool machine_is_busy() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load > std::thread::hardware_concurrency() / 2.0;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  // A child that closes its input early must not end the test with SIGPIPE.
  static const bool ignore_sigpipe = (std::signal(SIGPIPE, SIG_IGN), true);
  (void)ignore_sigpipe;
  // Close-on-exec keeps these ends out of other children started meanwhile; a stray copy of a
  // write end would hold back end of file.
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");

  pid_t pid = 0;
  try {
    pid = detail::spawn_child(argv, options.env, in[0], out[1], err[1], /*own_group=*/false);
  } catch (...) {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
      ::close(fd);
    throw;
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);

  ProcessResult result;
  // With no reader left, the child's next write to stdout fails or raises SIGPIPE in it.
  if (options.close_stdout_early) ::close(out[0]);
  std::thread out_reader;
  if (!options.close_stdout_early) out_reader = std::thread(drain, out[0], std::ref(result.out));
  std::thread err_reader(drain, err[0], std::ref(result.err));
  // Refers to the caller's input without copying it, which holds because the thread is joined
  // before this function returns. Its closing of the pipe gives the child end of file, even for
  // empty input.
  std::thread writer([fd = in[1], &input = options.input] {
    // Our own process may receive SIGPIPE here; tests ignore it process-wide.
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  });

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int status = 0;
  struct rusage usage {};
  long hwm_kb = 0;
  while (true) {
    // Sampled before the wait, since a reaped child has no /proc entry. The maximum keeps an
    // earlier reading when a later one is 0, but growth after the last sample goes unseen.
    hwm_kb = std::max(hwm_kb, peak_rss_kb(pid, argv[0]));
    const pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      // Blocks until the killed child is reaped, so it leaves no zombie and status holds the
      // signal.
      wait4(pid, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  writer.join();
  if (out_reader.joinable()) out_reader.join();
  err_reader.join();
  result.max_rss_kb = hwm_kb;
  // At most one of these two fields is set; the other keeps its initial value.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

} // namespace support

namespace support {

// Signal 0 only tests whether the group exists. A zombie still counts as a member, so a child of
// this process must be reaped before its group can end.
bool group_ends(int pgid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (::kill(-pgid, 0) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool process_ends(int pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // The name in parentheses may itself contain spaces or ')', so the state is read after the
    // last one: "42 (a) b) Z 1" gives Z. A zombie counts as ended, and so does a missing file.
    if (!std::getline(stat, line) || line.substr(line.rfind(')') + 2, 1) == "Z") return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

} // namespace support
