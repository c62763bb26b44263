/*
 * Hands a target to xdg-open as its single argument and turns the handler's early fate into a
 * result. The PATH search supplies the program, posix_spawn starts it, and a detached thread reaps
 * it and passes the wait status back through a promise. The caller waits on the matching future
 * for a limited time, so a long-lived handler does not hold it up.
 */
#include "platform/opener.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace platform::opener {

std::optional<std::filesystem::path> find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty entry, which a shell would read as the current folder, is skipped.
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(dir) / program;
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::expected<void, std::string> open_with_default_handler(std::string_view target,
                                                           std::chrono::milliseconds wait) {
  auto program = find_on_path("xdg-open");
  if (!program)
    return std::unexpected(
        fmt::format("Could not open {}: xdg-open was not found on PATH", target));

  std::string prog = program->string();
  std::string arg(target);
  std::vector<char*> argv{prog.data(), arg.data(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // With group id 0 the child leads a new process group, so a signal sent to ours, such as a
  // terminal's Ctrl+C, does not reach it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // The opened program outlives us and gets none of our descriptors.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, prog.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0)
    return std::unexpected(fmt::format("Could not open {}: {}", target, std::strerror(rc)));

  // The reaper owns nothing but the pid and the promise it fulfils.
  auto status = std::make_shared<std::promise<int>>();
  auto done = status->get_future();
  std::thread([pid, status] {
    int st = 0;
    // A signal can interrupt the wait; without the retry st would stay 0 and read as a successful
    // exit.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    status->set_value(st);
  }).detach();

  if (done.wait_for(wait) != std::future_status::ready) return {};
  int st = done.get();
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return {};
  if (WIFEXITED(st))
    return std::unexpected(
        fmt::format("Could not open {}: xdg-open ended with status {}", target, WEXITSTATUS(st)));
  return std::unexpected(fmt::format("Could not open {}: xdg-open was stopped", target));
}

} // namespace platform::opener
