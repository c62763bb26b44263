/*
 * Gets the text of a PDF by running the helper as a child process and reading its output through a
 * pipe. pages() drives the steps in a fixed order: find the helper, spawn it, collect output with
 * read_all(), reap the child, then hand the bytes to parse(). Page texts, or the helper's own
 * error text, are used only if the child exited normally and the D frame arrived. The helper
 * override is the one piece of state kept between calls, and a mutex guards it.
 */
#include "library/pdf.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace library::extract::pdf {
namespace {

const std::string kDamaged = "Could not read this PDF (unsupported or damaged)";

std::mutex helper_mutex;
std::optional<std::filesystem::path> helper_override;

// An empty path, returned when the link cannot be read, makes the spawn in pages() fail and so
// ends in the general error.
std::filesystem::path helper_path() {
  {
    std::lock_guard lock(helper_mutex);
    if (helper_override) return *helper_override;
  }
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return self.parent_path() / kHelperName;
}

// Reads the helper's whole output; false when it fell silent too long.
bool read_all(int fd, std::chrono::milliseconds silence, std::string& out) {
  char buffer[65536];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // The timeout starts afresh at each poll, so it limits the gap between two pieces of output,
    // not the whole run.
    int ready = ::poll(&p, 1, static_cast<int>(silence.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    if (ready == 0) return false;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    // End of file comes only when every write end is closed, so pages() must close its own copy
    // before reading.
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

struct Frames {
  std::vector<std::string> pages;
  std::optional<std::string> error;
  bool done = false;
};

// Parses the frames; nothing when the output is not in the protocol.
std::optional<Frames> parse(std::string_view out) {
  Frames frames;
  while (!out.empty()) {
    if (out.starts_with("D\n")) {
      frames.done = true;
      return frames;
    }
    if (out.size() < 3 || (out[0] != 'P' && out[0] != 'E') || out[1] != ' ') return std::nullopt;
    auto eol = out.find('\n');
    if (eol == std::string_view::npos) return std::nullopt;
    std::size_t length = 0;
    for (char c : out.substr(2, eol - 2)) {
      if (c < '0' || c > '9') return std::nullopt;
      length = length * 10 + static_cast<std::size_t>(c - '0');
      // Stopping here keeps a long run of digits from overflowing. For "P 5\nhello", eol is 3, the
      // body starts at offset 4 and 9 bytes are removed.
      if (length > out.size()) return std::nullopt;
    }
    if (out.size() - eol - 1 < length) return std::nullopt;
    std::string body(out.substr(eol + 1, length));
    if (out[0] == 'P')
      frames.pages.push_back(std::move(body));
    else
      frames.error = std::move(body);
    out.remove_prefix(eol + 1 + length);
  }
  // Without a D frame done stays false, which pages() treats as cut output.
  return frames;
}

} // namespace

void set_helper(std::filesystem::path program) {
  std::lock_guard lock(helper_mutex);
  helper_override = std::move(program);
}

std::expected<std::vector<std::string>, std::string> pages(const std::filesystem::path& file,
                                                           std::chrono::milliseconds silence) {
  std::string program = helper_path().string();
  std::string arg = file.string();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(kDamaged);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The helper reads untrusted files: it gets no descriptor but its three.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child leads its own process group, so the kill of -pid below reaches the whole group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> argv{program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::unexpected(kDamaged);
  }
  std::string out;
  bool finished = read_all(fds[0], silence, out);
  ::close(fds[0]);
  if (!finished) ::kill(-pid, SIGKILL);
  int status = 0;
  // Reaps the child on the timeout path too, so no zombie is left.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!finished || !WIFEXITED(status)) return std::unexpected(kDamaged);
  auto frames = parse(out);
  if (!frames || !frames->done) return std::unexpected(kDamaged);
  // An error frame outranks pages that were already read.
  if (frames->error)
    return std::unexpected(fmt::format("Could not read this PDF: {}", *frames->error));
  return std::move(frames->pages);
}

} // namespace library::extract::pdf
