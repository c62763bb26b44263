// What every phone request is handled with: the host interface to the
// application, the one pairing state, the web app's file lookup and the peer
// check (`Ctx`), built once per server start and shared, unchanged, by every
// request.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/rt.h"
#include "remote/auth/auth.h"
#include "ship/core.h"
#include "types/agent_config.h"

namespace state {
struct AppState;
}

namespace remote::server {

// The application as the phone's handlers reach it. All operations are
// synchronous and may block; any number of requests call them at once.
class Host {
public:
  virtual ~Host() = default;
  // Always registered while a server runs.
  virtual state::AppState& state() = 0;
  // The new run's id, or the runtime's sentence.
  virtual std::expected<std::string, std::string> start_agent(types::AgentConfig config) = 0;
  virtual std::expected<std::string, std::string> resume_agent(std::string run_id,
                                                               types::AgentConfig config) = 0;
  virtual std::expected<std::string, std::string>
  follow_up(std::string run_id, std::string instruction, std::optional<types::Access> access,
            std::optional<types::Harness> harness, std::optional<std::string> model) = 0;
  // "git" and "gh", whatever the machine has.
  virtual ship::core::Tools ship_tools() const { return {}; }
};

// One web app file: its bytes, content type, and the name of the file that
// was found (the lookup may answer another file, index.html most often).
struct Asset {
  std::string bytes;
  std::string content_type;
  std::string found;
};
// The web app's files by relative path, or nothing.
using Assets = std::function<std::optional<Asset>(std::string_view path)>;

// The phone chats whose model call runs, by cancel key. A new chat under a
// key waits for the one before to end, so that a key names one call at a
// time; a cancel that comes while it waits is kept for it.
struct ChatCalls {
  struct Call {
    rt::CancelFlag ended;        // raised when the call has returned
    rt::CancelFlag cancel_asked; // raised by a cancel of the key
  };
  std::mutex mutex;
  std::unordered_map<std::string, Call> running;
};

struct Ctx {
  std::unique_ptr<Host> host;
  std::shared_ptr<auth::Auth> auth;
  Assets assets;
  bool (*peer_ok)(const boost::asio::ip::address&) = nullptr;
  // Runs the request tasks, blocking work and stream timers.
  rt::Runtime* runtime = nullptr;
  std::shared_ptr<ChatCalls> chats = std::make_shared<ChatCalls>();
};

// The Agent defaults' ceiling: (access, max steps). "read_only" or "auto",
// else ask; a non-negative integer clamped to 1..500, else 25.
std::pair<types::Access, std::uint32_t> saved_agent_defaults(state::AppState& app);

// Writes the device list to `remote_devices` when it changed, at most once
// per 30 s unless `force`; a failed write keeps it marked for the next call.
enum class Force { No, Yes };
void persist(auth::Auth& auth, state::AppState& app, Force force);

// Tailscale peers only: 100.64.0.0/10 and fd7a:115c:a1e0::/48 (IPv4-mapped
// addresses as IPv4).
bool peer_ok(const boost::asio::ip::address& address);
// The development mode's check: loopback peers only.
bool loopback_peer(const boost::asio::ip::address& address);

// The device list as stored; empty when absent or unreadable.
std::vector<auth::Device> read_devices(const std::optional<types::Json>& value);

} // namespace remote::server
