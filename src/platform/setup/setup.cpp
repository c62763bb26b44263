/*
 * Answers the setup commands: it probes the machine and the local server for a status object,
 * refuses an automatic install with a command to run by hand, and starts an installed server
 * detached. Status and start find the program through the same search. Memory goes from bytes in
 * /proc/meminfo to GiB and then into the model picks, while the start path learns of an exec
 * failure through a pipe.
 */
#include "platform/setup/setup.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "bounded/bounded.h"
#include "core/dispatcher.h"
#include "core/state.h"
#include "ollama/endpoint.h"
#include "providers/configs.h"
#include "store/db.h"
#include "store/settings.h"

namespace platform::setup {
namespace fs = std::filesystem;

types::Json to_json(const Pick& pick) {
  types::Json j = types::Json::object();
  j["id"] = pick.id;
  j["size"] = pick.size;
  j["why"] = pick.why;
  return j;
}

// The order follows the memory, with inclusive limits: 22.0 puts the 12b model first, 15.5 puts
// e4b first and the 12b last, and 8, or the 0 that status passes for an unknown size, leaves the
// 12b out.
std::vector<Pick> picks_for(double gib) {
  const Pick large{"gemma4:12b", "8 GB", "best all-rounder \u00b7 drives agents well"};
  const Pick middle{"gemma4:e4b", "6.6 GB", "fast \u00b7 good agents \u00b7 great for chat"};
  const Pick small{"qwen3.5:4b", "3.3 GB", "light \u00b7 fine for chat, basic agents"};
  if (gib >= 22.0) return {large, middle, small};
  if (gib >= 14.0) return {middle, small, large};
  return {small, middle};
}

// A line "MemTotal: 16384000 kB" gives 16384000 * 1024 = 16777216000. A file that cannot be read
// becomes empty text, so the loop finds no line and the result is nullopt.
std::optional<std::uint64_t> total_memory(const fs::path& meminfo) {
  auto text = bounded::read(meminfo, {.cap = bounded::kText});
  std::istringstream in(text ? std::move(*text) : std::string());
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("MemTotal:")) continue;
    std::istringstream fields(line.substr(9));
    std::uint64_t kib = 0;
    std::string unit;
    if (!(fields >> kib)) return std::nullopt;
    fields >> unit;
    return unit == "kB" ? kib * 1024 : kib;
  }
  return std::nullopt;
}

// 15.54 becomes 155.4, rounds to 155 and returns as 15.5.
double one_decimal(double value) {
  return std::round(value * 10.0) / 10.0;
}

std::string install_command() {
  return fmt::format("curl -fsSL {}/install.sh | sh", kVendorHost);
}

std::optional<fs::path> find_ollama() {
  std::error_code ec;
  if (const fs::path usual = "/usr/local/bin/ollama"; fs::exists(usual, ec)) return usual;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    auto colon = rest.find(':');
    fs::path dir(rest.substr(0, colon));
    // An empty or relative entry would start a program from the current folder.
    if (dir.is_absolute() && fs::is_regular_file(dir / "ollama", ec)) return dir / "ollama";
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Forks twice. The middle process exits at once, with 1 if the second fork failed, and the server
// passes to init or a subreaper. The parent first looks for an errno in the pipe, then at the
// middle process's exit status.
std::expected<void, std::string> start_detached(const fs::path& program) {
  // The child starts the server in a new session and ends at once, so the
  // server is never a child of ours; a close-on-exec pipe carries an exec
  // failure back.
  int report[2];
  // Close-on-exec makes a successful exec close the server's write end, which the parent sees as
  // end of file.
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  // Built before the fork: in the child of a threaded process only async-signal-safe calls are
  // allowed, which rules out allocating a string there.
  const std::string path = program.string();
  pid_t child = ::fork();
  if (child < 0) {
    // Saved first, since the two closes may overwrite errno.
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(std::string(std::strerror(err)));
  }
  if (child == 0) {
    ::close(report[0]);
    pid_t server = ::fork();
    // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would run
    // and flush a second time.
    if (server != 0) ::_exit(server < 0 ? 1 : 0);
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    // The server outlives us: it keeps none of our descriptors (a listening
    // socket or a database left open without close-on-exec would stay held).
    (void)::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    // The descriptors were only marked close-on-exec, not closed, so report[1] can still carry the
    // errno if execv fails.
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("serve"), nullptr};
    ::execv(path.c_str(), argv);
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  // Reaps the middle process so it does not stay as a zombie; the wait is short because that
  // process exits right after its fork.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  // Our own write end must be closed by now, or this read would not see end of file. It returns 0
  // bytes once exec succeeds, or one int when it fails.
  ssize_t got;
  while ((got = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof err))
    return std::unexpected(std::string(std::strerror(err)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(std::string("the program could not be started"));
  return {};
}

namespace {

shell::Result status(state::AppState& app) {
  auto server = ollama::status_core(app);
  auto found = find_ollama();
  std::size_t models = 0;
  // Models are listed only for a connected server; a failed listing leaves the count at 0.
  if (server.connected)
    if (auto listed = ollama::list_models_core(app)) models = listed->size();
  bool cloud = false;
  // One enabled provider that has a key is enough.
  for (const auto& p : providers::list_providers(app))
    cloud = cloud || (p.config.enabled && p.has_key);
  // The picks use this unrounded value while ram_gb is rounded: 21.96 is shown as 22.0 but still
  // gets the list for 14 and up.
  const double gib = static_cast<double>(total_memory().value_or(0)) / (1ull << 30);
  auto done = store::setting(*app.db, "setup_done");

  shell::Json out = shell::Json::object();
  out["os"] = "linux";
  // A server that answers counts as installed even when no program was found, in which case
  // install_path is null.
  out["installed"] = found.has_value() || server.connected;
  out["install_path"] = found ? shell::Json(found->string()) : shell::Json(nullptr);
  out["running"] = server.connected;
  out["version"] = server.version ? shell::Json(*server.version) : shell::Json(nullptr);
  out["endpoint"] = server.endpoint;
  out["model_count"] = models;
  out["ram_gb"] = one_decimal(gib);
  shell::Json picks = shell::Json::array();
  for (const auto& pick : picks_for(gib))
    picks.push_back(to_json(pick));
  out["picks"] = std::move(picks);
  out["cloud_configured"] = cloud;
  // A missing, unreadable or non-boolean setting reads as not done.
  out["setup_done"] = done && done->is_boolean() && done->get<bool>();
  out["can_auto_install"] = false;
  out["install_command"] = install_command();
  out["download_page"] = fmt::format("{}/download", kVendorHost);
  return out;
}

} // namespace

void register_commands(shell::Dispatcher& dispatcher) {
  dispatcher.add({.name = "setup_status",
                  .runs = shell::Runs::Task,
                  .params = {shell::state_param<state::AppState>()},
                  .body = [](shell::Context& ctx) { return status(ctx.app()); }});
  // The vendor's Linux install is a script run as root; the program never
  // fetches and starts an installer itself.
  dispatcher.add({.name = "setup_install_ollama",
                  .runs = shell::Runs::Task,
                  .params = {shell::state_param<state::AppState>(),
                             {.key = "onEvent", .kind = shell::Kind::Channel}},
                  .body = [](shell::Context&) -> shell::Result {
                    return std::unexpected(fmt::format(
                        "Ollama cannot be installed from here on Linux. Run this in a terminal: {}",
                        install_command()));
                  }});
  dispatcher.add({.name = "setup_start_ollama",
                  .runs = shell::Runs::Task,
                  .params = {shell::state_param<state::AppState>()},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    auto found = find_ollama();
                    if (!found) return std::unexpected(std::string("Ollama is not installed yet."));
                    // Success here means that the exec worked, not that the server already
                    // answers; setup_status reports that through "running".
                    if (auto started = start_detached(*found); !started)
                      return std::unexpected(
                          fmt::format("Could not start {}: {}", found->string(), started.error()));
                    store::log(*ctx.app().db, "info", "setup",
                               fmt::format("Starting Ollama ({})", found->string()));
                    return shell::Json(nullptr);
                  }});
}

} // namespace platform::setup
