// The preview registry: per canonical project folder at most one static
// preview server on 127.0.0.1, never more than four at once, with leases that
// keep a folder's server from eviction and from the idle stop.
//
// One registry per process, shared by reference count. `servers` and
// `leases` have one lock each, and each server's `Ctx` one for its last use;
// the lock order is servers, then a Ctx's or the leases' lock. No operation
// waits on anything asynchronous while it holds a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sync.h"
#include "preview/dev/dev.h"
#include "preview/serve/server.h"
#include "types/json.h"

namespace rt {
class Runtime;
}
namespace state {
struct AppState;
}

namespace preview {

inline constexpr std::size_t kMaxServers = 4;
inline constexpr std::chrono::milliseconds kIdle = std::chrono::seconds(1800);
// `preview_ports` keeps at most this many folders.
inline constexpr std::size_t kRememberedPorts = 50;

// Orders paths component by component; doubled separators and "." parts
// make no difference. No case folding, no canonicalisation.
struct PathLess {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const;
};

// One running static server.
struct Running {
  std::shared_ptr<serve::Ctx> ctx;
  // Removing the entry drops the only sender, which stops the server.
  rt::StopSender halt;
};

// What `preview_open` answers.
struct Info {
  std::optional<std::string> entry;
  std::optional<std::string> url;
  std::string signature;
  std::optional<std::string> dev_script;
  bool operator==(const Info&) const = default;
};
types::Json to_json(const Info& info);

class State;

// Keeps a folder's server from eviction and the idle stop while held.
// Released when destroyed. Move-only.
class Lease {
public:
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();
  const std::filesystem::path& path() const { return path_; }

private:
  friend class State;
  Lease(std::filesystem::path path, std::shared_ptr<State> state)
      : path_(std::move(path)), state_(std::move(state)) {}
  void release();
  std::filesystem::path path_;
  std::shared_ptr<State> state_;
};

class State : public std::enable_shared_from_this<State> {
public:
  // The runtime must outlive every server the registry starts.
  static std::shared_ptr<State> create(rt::Runtime& runtime,
                                       std::chrono::milliseconds idle = kIdle);

  // The folder's page, signature and development script; with `start`, and
  // when it has a page, the page's address on the folder's server (started
  // or reused). `touched` chooses the page near what a run touched. Blocks
  // on the blocking pool for the folder walk: call it from a task.
  std::expected<Info, std::string> info_pref(const std::optional<std::vector<std::string>>& touched,
                                             const std::filesystem::path& folder,
                                             std::optional<std::uint16_t> port, bool start);
  // The base address "http://127.0.0.1:{port}/{token}/" of the folder's
  // server, starting one when there is none.
  std::expected<std::string, std::string> ensure(const std::filesystem::path& canonical,
                                                 std::optional<std::uint16_t> port);

  Lease lease(const std::filesystem::path& folder);
  // The folder as given has a lease.
  bool leased(const std::filesystem::path& folder) const;

  // Stops the folder's server, when it has one.
  void stop(const std::filesystem::path& folder);
  // Stops the folder's server only when it is still the one of `ctx`.
  void stop_if(const std::filesystem::path& folder, const std::shared_ptr<serve::Ctx>& ctx);
  void stop_all();

  // Starts the canonical folder's development server, or answers the one
  // that still runs there. Starts never overlap.
  std::expected<dev::DevStatus, std::string> dev_start(const std::filesystem::path& folder);
  // The folder's development server from output line `since` on; nothing
  // when none was started there.
  std::optional<dev::DevStatus> dev_status(const std::filesystem::path& folder,
                                           std::uint64_t since) const;
  // Kills the folder's development server; its entry stays readable.
  void dev_stop(const std::filesystem::path& folder);
  // Kills every development server (application exit).
  void kill_devs();

  // The port of the canonical folder's server.
  std::optional<std::uint16_t> port_of(const std::filesystem::path& canonical) const;
  // The folders with a server, in the map's order.
  std::vector<std::filesystem::path> served() const;
  std::chrono::milliseconds idle() const { return idle_; }

  State(rt::Runtime& runtime, std::chrono::milliseconds idle) : runtime_(runtime), idle_(idle) {}
  // A server left running would keep its watcher on the runtime forever.
  ~State() { kill_devs(); }

private:
  friend class Lease;
  void release(const std::filesystem::path& path);
  void watch_idle(const std::filesystem::path& folder, std::shared_ptr<serve::Ctx> ctx,
                  rt::StopReceiver stop);

  rt::Runtime& runtime_;
  const std::chrono::milliseconds idle_;
  mutable std::mutex servers_mutex_;
  std::map<std::filesystem::path, Running, PathLess> servers_;
  mutable std::mutex leases_mutex_;
  std::map<std::filesystem::path, unsigned, PathLess> leases_;
  // Held across a whole development-server start.
  std::mutex starting_;
  mutable std::mutex devs_mutex_;
  std::map<std::filesystem::path, std::shared_ptr<dev::Dev>, PathLess> devs_;
};

// Percent-encodes every byte but ASCII letters, digits, "-", ".", "_", "~".
std::string encode_seg(std::string_view segment);

// The folder's port in `preview_ports`, keyed by the folder as given.
std::optional<std::uint16_t> remembered_port(state::AppState& app,
                                             const std::filesystem::path& folder);
// Records the port of the folder's running server in `preview_ports`,
// keeping at most 50 folders (the smallest keys go first).
void remember_port(state::AppState& app, const std::filesystem::path& folder);

// The files a run and the runs it resumed (up to five in all) touched,
// relative to the folder, the most recent last.
std::vector<std::string> touched_by(state::AppState& app, std::string_view run_id,
                                    const std::filesystem::path& folder);

} // namespace preview
