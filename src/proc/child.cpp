#include "proc/child.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace proc {
namespace fs = std::filesystem;
namespace {

std::string system_text(int error) {
  return std::system_category().message(error);
}

bool executable(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// NAME=value entries: the inherited ones, each overridden name replaced.
std::vector<std::string> environment(const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    const auto name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [key, value] : env)
      replaced = replaced || key == name;
    if (!replaced) out.emplace_back(text);
  }
  for (const auto& [key, value] : env)
    out.push_back(key + "=" + value);
  return out;
}

struct Fd {
  int fd = -1;
  ~Fd() { close(); }
  void close() {
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }
  int release() { return std::exchange(fd, -1); }
};

} // namespace

struct Child::Stream {
  std::mutex mutex;
  std::condition_variable ended;
  std::string data;
  std::size_t cap = 0;
  std::function<void(std::string_view)> sink;
  bool cut = false;
  bool done = false;

  void append(const char* bytes, std::size_t n) {
    if (sink) return sink(std::string_view(bytes, n));
    std::lock_guard lock(mutex);
    if (data.size() < cap)
      data.append(bytes, n);
    else
      cut = true;
  }
  void finish() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    ended.notify_all();
  }

  // Drains both pipes to their ends on one thread, keeping at most `cap`
  // bytes (plus one chunk) of each.
  static void read_all(std::shared_ptr<Stream> out, int out_fd, std::shared_ptr<Stream> err,
                       int err_fd) {
    pollfd fds[2] = {{.fd = out_fd, .events = POLLIN, .revents = 0},
                     {.fd = err_fd, .events = POLLIN, .revents = 0}};
    Stream* streams[2] = {out.get(), err.get()};
    char buffer[8192];
    int open = 2;
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
          streams[i]->append(buffer, static_cast<std::size_t>(n));
          continue;
        }
        ::close(fds[i].fd);
        fds[i].fd = -1;
        streams[i]->finish();
        --open;
      }
    }
    for (int i = 0; i < 2; ++i)
      if (fds[i].fd >= 0) {
        ::close(fds[i].fd);
        streams[i]->finish();
      }
  }

  static std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>>
  start(int out_fd, int err_fd, std::size_t cap,
        const std::function<void(std::string_view)>& sink) {
    auto out = std::make_shared<Stream>();
    auto err = std::make_shared<Stream>();
    out->cap = err->cap = cap;
    out->sink = err->sink = sink;
    try {
      std::thread(read_all, out, out_fd, err, err_fd).detach();
    } catch (const std::system_error&) {
      // Without a reader the child sees closed pipes instead of blocking.
      ::close(out_fd);
      ::close(err_fd);
      out->done = err->done = true;
    }
    return {out, err};
  }
};

int write_all(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

std::optional<fs::path> find_program(const std::string& program,
                                     const std::vector<std::pair<std::string, std::string>>& env) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos)
    return executable(program) ? std::optional<fs::path>(program) : std::nullopt;
  std::string path;
  bool set = false;
  for (const auto& [key, value] : env)
    if (key == "PATH") path = value, set = true;
  if (!set) {
    const char* inherited = std::getenv("PATH");
    path = inherited ? inherited : "/usr/local/bin:/usr/bin:/bin";
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const fs::path dir = end == start ? fs::path(".") : fs::path(path.substr(start, end - start));
    if (fs::path candidate = dir / program; executable(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

std::expected<Child, StartError> Child::spawn(const Options& options) {
  auto resolved = find_program(options.program, options.env);
  if (!resolved) return std::unexpected(StartError{true, system_text(ENOENT)});

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0)
    return std::unexpected(StartError{false, system_text(errno)});
  Fd out_read{out_pipe[0]}, out_write{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0)
    return std::unexpected(StartError{false, system_text(errno)});
  Fd err_read{err_pipe[0]}, err_write{err_pipe[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text;
  argv_text.push_back(options.program);
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment(options.env);
  std::vector<char*> envp;
  for (auto& entry : env_text)
    envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, resolved->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(StartError{false, system_text(rc)});

  Child child;
  child.pid_ = pid;
  child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  out_write.close();
  err_write.close();
  std::tie(child.out_, child.err_) =
      Stream::start(out_read.release(), err_read.release(), options.max_output, options.sink);
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)),
      exit_(std::move(other.exit_)), out_(std::move(other.out_)), err_(std::move(other.err_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child gone(std::move(*this));
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    exit_ = std::move(other.exit_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !exit_) kill_group();
  if (pidfd_ >= 0) ::close(pidfd_);
}

std::expected<std::optional<Exit>, std::string> Child::reap(bool block) {
  if (exit_) return exit_;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(system_text(errno));
  if (got == 0) return std::optional<Exit>();
  Exit exit;
  if (WIFEXITED(status)) {
    exit.exited = true;
    exit.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.signal = WTERMSIG(status);
  }
  exit_ = exit;
  return exit_;
}

std::expected<std::optional<Exit>, std::string> Child::wait_for(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    auto reaped = reap(false);
    if (!reaped || *reaped) return reaped;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return std::optional<Exit>();
    if (pidfd_ >= 0) {
      pollfd fd{.fd = pidfd_, .events = POLLIN, .revents = 0};
      // +1: poll rounds down, and the deadline is checked again above.
      const int rc = ::poll(&fd, 1, static_cast<int>(left.count()) + 1);
      if (rc < 0 && errno != EINTR) return std::unexpected(system_text(errno));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
}

Exit Child::kill_group() {
  if (!exit_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    (void)reap(true);
  }
  return exit_.value_or(Exit{});
}

std::pair<Output, Output> Child::collect(std::chrono::milliseconds limit) {
  auto take = [&](Stream& stream) {
    std::unique_lock lock(stream.mutex);
    stream.ended.wait_for(lock, limit, [&] { return stream.done; });
    return Output{.bytes = stream.data, .cut = stream.cut, .complete = stream.done};
  };
  Output out = out_ ? take(*out_) : Output{};
  Output err = err_ ? take(*err_) : Output{};
  return {std::move(out), std::move(err)};
}

} // namespace proc
