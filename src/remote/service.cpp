// The life cycle of the phone server on the tailnet: the start pipeline,
// the stop, the report of a server that ended by itself, the daily
// certificate renewal and the start at launch.
#include <boost/asio/ssl/context.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>

#include "core/rt.h"
#include "core/state.h"
#include "http/server.h"
#include "http/tls.h"
#include "remote/bind/bind.h"
#include "remote/remote.h"
#include "remote/server/router.h"
#include "remote/tailscale/tailscale.h"
#include "store/settings.h"

namespace remote {

namespace fs = std::filesystem;

// The TLS configuration that every handshake reads, replaced by renewals.
struct TlsSlot {
  // Held only to copy or swap the pointer. A handshake keeps its own reference, so a renewal does
  // not free the configuration under it.
  std::mutex mutex;
  std::shared_ptr<boost::asio::ssl::context> current;
  std::shared_ptr<boost::asio::ssl::context> get() {
    std::lock_guard lock(mutex);
    return current;
  }
  void set(std::shared_ptr<boost::asio::ssl::context> next) {
    std::lock_guard lock(mutex);
    current = std::move(next);
  }
};

// Stops a renewal loop in either of its states: the timer covers one that is waiting, the flag one
// that is already running.
struct Renewal {
  rt::CancelFlag cancelled;
  std::mutex mutex;
  rt::Timer timer;
  void cancel() {
    // The flag is set before the lock is taken. schedule_renewal checks it under the same lock, so
    // it either sees the flag and stops, or has stored its timer in time for the cancel below.
    cancelled.cancel();
    std::lock_guard lock(mutex);
    timer.cancel();
  }
};

namespace {

constexpr std::uint16_t kDefaultPort = 47821;
// One day, 86,400,000 ms. It is read each time a timer is armed, so a change does not affect a
// timer that is already waiting.
std::atomic<std::int64_t> renewal_ms{24LL * 60 * 60 * 1000};

// A missing setting or one that is not a boolean counts as off.
bool switched_on(state::AppState& app) {
  auto value = store::setting(*app.db, "remote_enabled");
  return value && value->is_boolean() && value->get<bool>();
}

std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string>
load_config(const fs::path& cert, const fs::path& key) {
  auto tls = http::load_tls(cert, key);
  if (!tls)
    return std::unexpected(fmt::format("The certificate from Tailscale could not be loaded: {}. {}",
                                       tls.error(), tailscale::cert_hint()));
  return tls;
}

// Every period: the certificate again, and on success the next handshakes'
// configuration. Failures are silent and keep the certificate in use.
void schedule_renewal(rt::Runtime& runtime, std::shared_ptr<Renewal> renewal, std::string name,
                      fs::path folder, std::shared_ptr<TlsSlot> slot) {
  std::lock_guard lock(renewal->mutex);
  if (renewal->cancelled) return;
  const auto period = std::chrono::milliseconds(renewal_ms.load());
  renewal->timer = runtime.after(period, [&runtime, renewal, name, folder, slot] {
    // The timer callback only starts a task, because fetching a certificate can take long and
    // would hold up the timer's thread.
    runtime.spawn([&runtime, renewal, name, folder, slot] {
      // The server may have been stopped between the timer firing and this task running.
      if (renewal->cancelled) return;
      if (auto files = tailscale::fetch_cert(name, folder))
        if (auto tls = load_config(files->first, files->second)) slot->set(*tls);
      // Arms the next round after success and failure alike, so the period counts from the end of
      // this attempt.
      schedule_renewal(runtime, renewal, name, folder, slot);
    });
  });
}

// A server that ended by itself; dropped when the user turned it off.
void on_stop(State& state, const std::string& message) {
  std::lock_guard lock(state.server_mutex);
  if (!state.server) return;
  set_status(state, Status{.kind = Status::Kind::Error, .message = message});
}

struct Launched {
  LiveServer server;
  Status running;
};

// Builds everything a server needs and returns it without storing it in the state; start does
// that. Each failure returns a text for the user, and the port is opened only after the tokens,
// address and certificate are ready.
std::expected<Launched, std::string> launch(AppHandle app, State& state) {
  auto& application = app.registry->get<state::AppState>();
  const std::uint16_t port = remote_port(application);
  const fs::path folder = application.data_dir / "remote";
  const char* root = std::getenv("CORVANTHIS_REMOTE_WEBROOT");
  auto host = app_host(app);
  auto assets = app_assets(root ? std::optional<std::string>(root) : std::nullopt);
  auto auth = auth_of(application, state);

  // The tokens are read at every start, before Tailscale is asked.
  try {
    // An exception from reading the tokens surfaces here and becomes an ordinary error text.
    app.runtime->run_blocking([&] { preload_tokens(*auth); });
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Could not read the device tokens: {}", e.what()));
  }

  auto found = tailscale::discover();
  if (!found) return std::unexpected(found.error());
  auto address = tailscale::choose_address(*found);
  if (!address) return std::unexpected(address.error());
  const std::string name = *found->name;
  auto files = tailscale::fetch_cert(name, folder);
  if (!files) return std::unexpected(files.error());
  auto tls = load_config(files->first, files->second);
  if (!tls) return std::unexpected(tls.error());
  auto listener = bind::bind_tailnet(app.runtime->io(), *address, port);
  if (!listener) return std::unexpected(listener.error());

  auto ctx = std::make_shared<server::Ctx>(server::Ctx{.host = std::move(host),
                                                       .auth = auth,
                                                       .assets = std::move(assets),
                                                       .peer_ok = server::peer_ok,
                                                       .runtime = app.runtime});
  // Shared by the handshake callback and the renewal task, which is how a new certificate takes
  // effect without a restart.
  auto slot = std::make_shared<TlsSlot>();
  slot->set(*tls);
  rt::StopSender handle;
  auto options = server::server_options(*ctx);
  // Captures the state by reference, so the state must outlive the server.
  options.on_failure = [&state](const std::string& error) {
    on_stop(state, fmt::format("The remote server stopped: {}", error));
  };
  http::serve_tls(
      app.runtime->io(), std::move(*listener), server::router(ctx), handle.receiver(),
      [slot] { return slot->get(); }, std::move(options));
  auto renewal = std::make_shared<Renewal>();
  schedule_renewal(*app.runtime, renewal, name, folder, slot);

  const std::string url = fmt::format("https://{}:{}", name, port);
  return Launched{.server = LiveServer{.url = url, .handle = std::move(handle), .renewal = renewal},
                  .running = Status{.kind = Status::Kind::Running,
                                    .url = url,
                                    .host = name,
                                    .ip = address->to_string(),
                                    .port = port}};
}

// Swapping under the lock empties the entry, so a given server is handed to one caller only, and
// ending it happens outside the lock.
std::optional<LiveServer> take_server(State& state) {
  std::optional<LiveServer> live;
  std::lock_guard lock(state.server_mutex);
  live.swap(state.server);
  return live;
}

void end(LiveServer& live) {
  live.handle.stop();
  if (live.renewal) live.renewal->cancel();
}

} // namespace

// A missing, non-integer or out-of-range setting gives the default: 80 does, 1024 is accepted.
std::uint16_t remote_port(state::AppState& app) {
  auto value = store::setting(*app.db, "remote_port");
  if (!value || !value->is_number_integer()) return kDefaultPort;
  // Unsigned values are read as such, because a very large one could turn negative as a signed
  // number. The range is checked before narrowing, where 65536 would become 0.
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    return n >= 1024 && n <= 65535 ? static_cast<std::uint16_t>(n) : kDefaultPort;
  }
  const auto n = value->get<std::int64_t>();
  return n >= 1024 && n <= 65535 ? static_cast<std::uint16_t>(n) : kDefaultPort;
}

void set_renewal_period(std::chrono::milliseconds period) {
  renewal_ms = period.count();
}

void start(AppHandle app) {
  auto& state = app.registry->get<State>();
  auto& application = app.registry->get<state::AppState>();
  // Held for the whole launch, so that start, stop and shut_down run one after the other.
  // server_mutex is taken only briefly and does not block readers during a slow launch.
  std::lock_guard start_lock(state.start_lock);
  {
    std::lock_guard lock(state.server_mutex);
    if (state.server) return;
  }
  // Read after the lock was obtained, so a switch-off during the wait is respected.
  if (!switched_on(application)) return;
  set_status(state, Status{.kind = Status::Kind::Starting});
  auto launched = launch(app, state);
  if (!launched) {
    store::log(*application.db, "warn", "remote",
               fmt::format("Remote did not start: {}", launched.error()));
    set_status(state, Status{.kind = Status::Kind::Error, .message = launched.error()});
    return;
  }
  {
    std::lock_guard lock(state.server_mutex);
    state.server = std::move(launched->server);
  }
  set_status(state, std::move(launched->running));
  store::log(*application.db, "info", "remote", "Remote is on.");
}

// The setting must be off before this is called; otherwise it returns without doing anything.
void stop(AppHandle app) {
  auto& state = app.registry->get<State>();
  auto& application = app.registry->get<state::AppState>();
  std::lock_guard start_lock(state.start_lock);
  // A later switch-on won the race for the setting: its start stands.
  if (switched_on(application)) return;
  // Without a live server there is nothing to end or log, but pairing is still cancelled and an
  // old error status is still cleared below.
  if (auto live = take_server(state)) {
    end(*live);
    store::log(*application.db, "info", "remote", "Remote is off.");
  }
  {
    std::lock_guard lock(state.auth_mutex);
    if (state.auth) state.auth->cancel_pairing();
  }
  set_status(state, Status{});
}

// Unlike stop, ignores the setting, which therefore stays on for the next launch.
void shut_down(State& state) {
  std::lock_guard start_lock(state.start_lock);
  if (auto live = take_server(state)) end(*live);
  set_status(state, Status{});
}

void init(AppHandle app) {
  // The state must be registered before the task below runs, since start looks it up. The start is
  // spawned so that launching the application does not wait for it.
  app.registry->manage(std::make_shared<State>());
  if (switched_on(app.registry->get<state::AppState>())) app.runtime->spawn([app] { start(app); });
}

} // namespace remote
