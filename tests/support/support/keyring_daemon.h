// A keyring daemon (gnome-keyring-daemon) on the session bus, for tests that
// save secrets through a real Secret Service. Header-only: its users link
// gio-2.0 themselves.
#pragma once

#include <chrono>
#include <csignal>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.h"

extern char** environ;

namespace support {

inline bool bus_name_has_owner(const char* name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// Starts the daemon unlocked with an empty login password and waits until it
// owns its name (asking the service before that would start one by bus
// activation, outside the test's home). Gives its process id.
inline std::expected<pid_t, std::string>
start_keyring_daemon(std::chrono::seconds wait = std::chrono::seconds(20)) {
  int in[2];
  if (pipe(in) != 0) return std::unexpected(std::string("no pipe"));
  int null = open("/dev/null", O_WRONLY);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, null, STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  char* argv[] = {const_cast<char*>("gnome-keyring-daemon"), const_cast<char*>("--foreground"),
                  const_cast<char*>("--unlock"), const_cast<char*>("--components=secrets"),
                  nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(null);
  // The daemon reads the login password, one line, from stdin.
  if (rc == 0 && write(in[1], "\n", 1) != 1) rc = -1;
  close(in[1]);
  if (rc != 0) return std::unexpected(std::string("gnome-keyring-daemon could not be started"));
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (!bus_name_has_owner("org.freedesktop.secrets")) {
    if (waitpid(pid, nullptr, WNOHANG) != 0)
      return std::unexpected(std::string("the keyring daemon ended"));
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      return std::unexpected(std::string("the keyring daemon did not start"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pid;
}

struct PrivateBus {
  std::string address;
  pid_t pid = 0;
};

// Whether the services of a test's bus see this process's display.
enum class Display { Hidden, Shown };

// A session bus of the test's own (dbus-daemon --session), so that its
// keyring daemon cannot meet another test's on a shared bus. With the display
// hidden the services it starts see none, so a prompt fails at once instead
// of waiting for a click; shown, a prompt waits on it. Stop it with
// stop_keyring_daemon(pid).
inline std::expected<PrivateBus, std::string> start_private_bus(Display display = Display::Hidden) {
  std::vector<char*> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view name(*entry);
    if (display == Display::Shown ||
        (!name.starts_with("DISPLAY=") && !name.starts_with("WAYLAND_DISPLAY=")))
      env.push_back(*entry);
  }
  env.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return std::unexpected(std::string("no pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"),
                  const_cast<char*>("--nofork"), const_cast<char*>("--print-address=1"), nullptr};
  PrivateBus bus;
  int rc = posix_spawnp(&bus.pid, argv[0], &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return std::unexpected(std::string("dbus-daemon could not be started"));
  }
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n')
    bus.address += c;
  close(out[0]);
  if (bus.address.empty()) {
    kill(bus.pid, SIGTERM);
    waitpid(bus.pid, nullptr, 0);
    return std::unexpected(std::string("dbus-daemon gave no address"));
  }
  return bus;
}

inline void stop_keyring_daemon(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// HOME and the XDG folders under a test's folder, with a session bus of their
// own and an unlocked keyring daemon on it; both stop with the object, before
// the environment is put back.
class KeyringHome {
public:
  KeyringHome() = default;
  KeyringHome(const KeyringHome&) = delete;
  KeyringHome& operator=(const KeyringHome&) = delete;
  ~KeyringHome() {
    stop_keyring_daemon(daemon_);
    stop_keyring_daemon(bus_);
  }

  // "home", "data", "config", "cache" and "runtime" under `root`.
  std::expected<void, std::string> start(const std::filesystem::path& root,
                                         Display display = Display::Hidden) {
    for (const char* dir : {"home", "data", "config", "cache", "runtime"})
      std::filesystem::create_directories(root / dir);
    chmod((root / "runtime").c_str(), 0700);
    auto bus = start_private_bus(display);
    if (!bus) return std::unexpected(bus.error());
    bus_ = bus->pid;
    for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"HOME", (root / "home").string()},
             {"XDG_DATA_HOME", (root / "data").string()},
             {"XDG_CONFIG_HOME", (root / "config").string()},
             {"XDG_CACHE_HOME", (root / "cache").string()},
             {"XDG_RUNTIME_DIR", (root / "runtime").string()},
             {"DBUS_SESSION_BUS_ADDRESS", bus->address}})
      env_.push_back(std::make_unique<EnvGuard>(name, value));
    auto daemon = start_keyring_daemon();
    if (!daemon) return std::unexpected(daemon.error());
    daemon_ = *daemon;
    return {};
  }

private:
  std::vector<std::unique_ptr<EnvGuard>> env_;
  pid_t daemon_ = 0, bus_ = 0;
};

} // namespace support
