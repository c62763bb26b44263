#include "proc/watcher.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "proc/temp.h"

namespace proc::watcher {
namespace {

// The writing end of the pipe; -1 before `start` and once the watcher is gone.
std::atomic<int> channel{-1};

// A message: its kind, the payload's length in two bytes (low byte first),
// then the payload: a group id in decimal, or a path.
constexpr std::size_t kHeader = 3;
enum Kind : char {
  kAddGroup = 'G',
  kRemoveGroup = 'g',
  kAddFile = 'F',
  kRemoveFile = 'f',
  kAddFolder = 'D',
  kRemoveFolder = 'd',
};

void send(Kind kind, std::string_view payload) {
  const int fd = channel.load(std::memory_order_acquire);
  // Longer messages could not be written in one piece.
  if (fd < 0 || kHeader + payload.size() > PIPE_BUF) return;
  char message[PIPE_BUF];
  message[0] = kind;
  message[1] = static_cast<char>(payload.size() & 0xFF);
  message[2] = static_cast<char>(payload.size() >> 8);
  std::memcpy(message + kHeader, payload.data(), payload.size());
  ssize_t n;
  do {
    n = ::write(fd, message, kHeader + payload.size());
  } while (n < 0 && errno == EINTR);
  // The watcher is gone. The descriptor stays open: another thread may be
  // writing to it, and a closed number could be reused under that write.
  if (n < 0 && errno == EPIPE) channel.store(-1, std::memory_order_release);
}

void send_group(Kind kind, int group) {
  if (group <= 1) return; // never a group of ours, nor every process
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, group).ptr;
  send(kind, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void send_file(Kind kind, const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  send(kind, (ec ? path : absolute).native());
}

// The watcher's life: read messages until the pipe ends, then clean up.
[[noreturn]] void watch(int input) {
  // Out of our session and deaf to the signals a terminal or a stop of our
  // group sends, so that it outlives us.
  ::setsid();
  for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU})
    ::signal(signal, SIG_IGN);
  ::prctl(PR_SET_NAME, "corvanthis-watch");
  // Nothing of ours stays open here: our outputs must end when we do.
  if (input != 3) {
    ::dup2(input, 3);
    ::close(input);
  }
  if (const int null = ::open("/dev/null", O_RDWR); null >= 0) {
    for (int fd = 0; fd < 3; ++fd)
      if (null != fd) ::dup2(null, fd);
    if (null > 3) ::close(null);
  }
  if (::close_range(4, ~0U, 0) != 0)
    for (int fd = 4; fd < 65536; ++fd)
      ::close(fd);
  (void)::chdir("/");

  std::set<int> groups;
  std::set<std::string> files;
  std::set<std::string> folders;
  std::string buffer;
  char chunk[PIPE_BUF];
  while (true) {
    const ssize_t n = ::read(3, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t at = 0;
    while (buffer.size() - at >= kHeader) {
      const std::size_t length =
          static_cast<unsigned char>(buffer[at + 1]) |
          static_cast<std::size_t>(static_cast<unsigned char>(buffer[at + 2])) << 8;
      if (buffer.size() - at - kHeader < length) break;
      const std::string_view payload(buffer.data() + at + kHeader, length);
      int group = 0;
      const bool numeric =
          std::from_chars(payload.data(), payload.data() + payload.size(), group).ec == std::errc();
      switch (buffer[at]) {
      case kAddGroup:
        if (numeric && group > 1) groups.insert(group);
        break;
      case kRemoveGroup:
        if (numeric) groups.erase(group);
        break;
      case kAddFile:
        files.emplace(payload);
        break;
      case kRemoveFile:
        files.erase(std::string(payload));
        break;
      case kAddFolder:
        folders.emplace(payload);
        break;
      case kRemoveFolder:
        folders.erase(std::string(payload));
        break;
      }
      at += kHeader + length;
    }
    buffer.erase(0, at);
  }
  for (int group : groups)
    ::kill(-group, SIGKILL);
  for (const auto& file : files)
    ::unlink(file.c_str());
  // Processes that die with us (a sandbox's, by its parent-death signal) may
  // still write for a moment after the kills: a folder is tried again.
  for (int attempt = 0; attempt < 20 && !folders.empty(); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::erase_if(folders, [](const std::string& folder) { return temp::remove_tree(folder); });
  }
  ::_exit(0);
}

} // namespace

void start() {
  if (channel.load() >= 0) return;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[1]);
    watch(ends[0]);
  }
  ::close(ends[0]);
  if (pid < 0) {
    ::close(ends[1]);
    return;
  }
  channel.store(ends[1], std::memory_order_release);
}

bool running() {
  return channel.load(std::memory_order_acquire) >= 0;
}

void add_group(int group) {
  send_group(kAddGroup, group);
}

void remove_group(int group) {
  send_group(kRemoveGroup, group);
}

void add_file(const std::filesystem::path& path) {
  send_file(kAddFile, path);
}

void remove_file(const std::filesystem::path& path) {
  send_file(kRemoveFile, path);
}

void add_folder(const std::filesystem::path& path) {
  send_file(kAddFolder, path);
}

void remove_folder(const std::filesystem::path& path) {
  send_file(kRemoveFolder, path);
}

} // namespace proc::watcher
