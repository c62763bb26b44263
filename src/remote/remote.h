// The remote access service: its one process-wide state (status, the live
// server, the pairing state, the start lock), the status record that the
// desktop and the commands see, the keychain token vault, the application
// host of the phone's handlers, and the development mode that serves the
// phone router on loopback.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/sync.h"
#include "remote/auth/auth.h"
#include "remote/server/context.h"
#include "types/json.h"

namespace rt {
class Runtime;
}
namespace shell {
class Dispatcher;
}
namespace state {
class StateRegistry;
struct AppState;
} // namespace state

namespace remote {

// The running application as the service reaches it.
struct AppHandle {
  state::StateRegistry* registry = nullptr;
  rt::Runtime* runtime = nullptr;
};

struct Status {
  enum class Kind { Off, Starting, Running, Error };
  Kind kind = Kind::Off;
  std::string url, host, ip; // Running
  std::uint16_t port = 0;    // Running
  std::string message;       // Error
};
// {"state", then the variant's members}
types::Json to_json(const Status& status);

// The certificate renewal of one server; cancelled by the stop.
struct Renewal;

struct LiveServer {
  std::string url;
  // Stopping it shuts the server down at once.
  rt::StopSender handle;
  std::shared_ptr<Renewal> renewal;
};

struct State {
  std::mutex status_mutex;
  Status status;
  std::mutex server_mutex;
  std::optional<LiveServer> server;
  std::mutex auth_mutex;
  std::shared_ptr<auth::Auth> auth;
  // Serialises starts and stops.
  std::mutex start_lock;
};

void set_status(State& state, Status status);

// The paired devices of `remote_devices`; none when absent or unreadable.
std::vector<auth::Device> stored_devices(state::AppState& app);

// Device tokens as the vault's named secrets "remote-device:{id}".
class KeyringVault final : public auth::TokenVault {
public:
  std::map<std::string, std::string> load(const std::vector<std::string>& ids) override;
  std::expected<void, std::string> save(std::string_view id, std::string_view token) override;
  std::expected<void, std::string> remove(std::string_view id) override;
};

// The process's one Auth, built on first use over the stored devices and the
// keychain vault.
std::shared_ptr<auth::Auth> auth_of(state::AppState& app, State& state);

// Reads the vault's tokens of the paired devices into the Auth.
void preload_tokens(auth::Auth& auth);

struct RemoteInfo {
  bool enabled = false;
  Status status;
  std::vector<auth::Device> devices;
};
types::Json to_json(const RemoteInfo& info);
RemoteInfo info(state::AppState& app, State& state);

// The application side of the phone's handlers.
std::unique_ptr<server::Host> app_host(AppHandle app);

// The web app's files: the embedded front end, then (only when that holds no
// index.html) the folder `webroot`.
server::Assets app_assets(std::optional<std::string> webroot);

// Development and tests: serves the phone router over TLS on 127.0.0.1:port
// (0 picks one) to loopback peers only, recorded as the live server. The
// service's state must be registered.
std::expected<std::uint16_t, std::string> serve_loopback(AppHandle app, std::uint16_t port,
                                                         const std::filesystem::path& cert,
                                                         const std::filesystem::path& key);

// Ends a live server at the program's exit, without a log row.
void shut_down(State& state);

// Start-up: registers the service's state and, when `remote_enabled` is
// JSON true, starts the server in the background.
void init(AppHandle app);
// Starts the server when it is on and none is recorded; every outcome goes
// to the status and the activity log. Blocks until the start has ended.
void start(AppHandle app);
// Shuts a running server down at once and sets the status off, unless the
// stored setting is on again (a later switch-on wins).
void stop(AppHandle app);

// `remote_port` when it is an integer from 1024 to 65535, else 47821.
std::uint16_t remote_port(state::AppState& app);

// Tests: the period of the certificate renewal (24 hours otherwise).
void set_renewal_period(std::chrono::milliseconds period);

void register_commands(shell::Dispatcher& dispatcher);

} // namespace remote
