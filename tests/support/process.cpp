#include "support/process.h"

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
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace support {
namespace {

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
  const std::string name =
      std::filesystem::path(program).filename().string().substr(0, 15); // the kernel's comm length
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  bool running_program = false;
  while (std::getline(status, line)) {
    if (line.starts_with("Name:"))
      running_program = line.substr(line.find_first_not_of(" \t", 5)) == name;
    if (line.starts_with("VmHWM:"))
      return running_program ? std::strtol(line.c_str() + 6, nullptr, 10) : 0;
  }
  return 0;
}

// Starts `argv` with its standard streams on three new pipes; our ends are
// returned in `in`, `out` and `err` (write, read, read).
pid_t spawn_piped(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  int& in_fd, int& out_fd, int& err_fd) {
  // A child that closes its input early must not end the test with SIGPIPE.
  static const bool ignore_sigpipe = (std::signal(SIGPIPE, SIG_IGN), true);
  (void)ignore_sigpipe;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  // The given entries replace ours of the same name (getenv takes the first).
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env_storage;
  for (char** e = environ; *e; ++e)
    if (std::none_of(env.begin(), env.end(),
                     [&](const std::string& given) { return name_of(given) == name_of(*e); }))
      env_storage.emplace_back(*e);
  for (const auto& e : env)
    env_storage.push_back(e);
  std::vector<char*> envp, args;
  for (auto& e : env_storage)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy)
    args.push_back(a.data());
  args.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  in_fd = in[1];
  out_fd = out[0];
  err_fd = err[0];
  return pid;
}

} // namespace

std::string built_program(const std::string& relative) {
  return std::string(CORVANTHIS_BINARY_DIR) + "/" + relative;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int in_fd = -1, out_fd = -1, err_fd = -1;
  const pid_t pid = spawn_piped(argv, options.env, in_fd, out_fd, err_fd);
  int in[2] = {-1, in_fd}, out[2] = {out_fd, -1}, err[2] = {err_fd, -1};

  ProcessResult result;
  if (options.close_stdout_early) ::close(out[0]);
  std::thread out_reader;
  if (!options.close_stdout_early) out_reader = std::thread(drain, out[0], std::ref(result.out));
  std::thread err_reader(drain, err[0], std::ref(result.err));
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
    hwm_kb = std::max(hwm_kb, peak_rss_kb(pid, argv[0]));
    const pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      wait4(pid, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  writer.join();
  if (out_reader.joinable()) out_reader.join();
  err_reader.join();
  result.max_rss_kb = hwm_kb;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

LiveProcess::LiveProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env) {
  int out_fd = -1, err_fd = -1;
  pid_ = spawn_piped(argv, env, in_fd_, out_fd, err_fd);
  out_reader_ = std::thread([this, out_fd] {
    std::string pending;
    char buf[65536];
    while (true) {
      const ssize_t n = ::read(out_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(mutex_);
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        lines_.push_back({pending.substr(0, nl), now});
        pending.erase(0, nl + 1);
      }
      arrived_.notify_all();
    }
    ::close(out_fd);
    std::lock_guard lock(mutex_);
    if (!pending.empty()) lines_.push_back({pending, std::chrono::steady_clock::now()});
    ended_ = true;
    arrived_.notify_all();
  });
  err_reader_ = std::thread(drain, err_fd, std::ref(err_));
}

LiveProcess::~LiveProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    finish(std::chrono::seconds(5));
  }
}

void LiveProcess::send(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::string_view rest = text;
  while (!rest.empty() && in_fd_ >= 0) {
    const ssize_t n = ::write(in_fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void LiveProcess::close_input() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

std::optional<LiveProcess::Line> LiveProcess::next_line(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!arrived_.wait_for(lock, timeout, [&] { return taken_ < lines_.size() || ended_; }) ||
      taken_ == lines_.size())
    return std::nullopt;
  return lines_[taken_++];
}

std::optional<LiveProcess::Line> LiveProcess::line_starting(std::string_view prefix,
                                                            std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = next_line(left);
    if (!line) return std::nullopt;
    if (line->text.starts_with(prefix)) return line;
  }
}

std::vector<LiveProcess::Line> LiveProcess::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

ProcessResult LiveProcess::finish(std::chrono::milliseconds timeout) {
  close_input();
  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (!reaped_) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reaped_ = true;
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  for (const auto& line : lines())
    result.out += line.text + "\n";
  result.err = err_;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

} // namespace support
