/*
 * Keeps the registry of static preview servers and development servers per project folder, and
 * stores their ports and gathers the paths that runs touched. A static server is found or started
 * under the servers lock, which may first evict the least recently used one without a lease; the
 * listener is then handed to the server and a watcher is armed to end it when idle. Taking an
 * entry out of the map and signalling its stop sender is what ends a server, and its watcher
 * notices at its next tick. Development servers have their own map and lock, plus a lock that
 * serialises starts.
 */
#include "preview/state.h"

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "agent/paths.h"
#include "agent/view.h"
#include "core/rt.h"
#include "core/state.h"
#include "preview/entry/entry.h"
#include "preview/signature.h"
#include "store/clock.h"
#include "store/settings.h"

namespace preview {
namespace fs = std::filesystem;
namespace net = boost::asio;
using tcp = net::ip::tcp;
namespace {

// A preferred port of this value is ignored, and the system picks one instead.
constexpr std::uint16_t kRefusedPort = 1420;

// Drops empty and "." components, so "/a/./b/" gives "/", "a", "b". A ".." stays, since nothing is
// resolved here.
std::vector<std::string> parts(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path)
    if (!part.empty() && part != ".") out.push_back(part.native());
  return out;
}

std::string unusable(const fs::path& folder, const std::error_code& ec) {
  return fmt::format("Project folder {} is not usable: {}", agent::paths::text(folder),
                     ec.message());
}

// A folder that has since been deleted cannot be canonicalised. Falling back to the path as given
// still finds its entry when the caller passes the canonical form.
fs::path canonical_or_given(const fs::path& folder) {
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  return ec ? folder : canonical;
}

// A random version-4 UUID without its hyphens.
std::string new_token() {
  std::string token = store::new_uuid();
  std::erase(token, '-');
  return token;
}

std::string base_url(const serve::Ctx& ctx) {
  return fmt::format("http://127.0.0.1:{}/{}/", ctx.port, ctx.token);
}

// Binds and listens on 127.0.0.1:port. The error is the system's text.
std::expected<tcp::acceptor, std::string> listen_on(net::io_context& io, std::uint16_t port,
                                                    bool& bound) {
  // Tells the caller whether a failure came before or after the port was taken, because the two
  // are worded differently.
  bound = false;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  // Has to be set before the bind. It lets a remembered port be taken again while old connections
  // to it linger in TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind({net::ip::address_v4::loopback(), port}, ec);
  if (ec) return std::unexpected(ec.message());
  bound = true;
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  // Asks for the address once so that a failure surfaces here as an error; the caller later reads
  // the port without testing the result.
  if (!ec) (void)acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  return acceptor;
}

// Ends the server of a removed entry; `running` is dropped afterwards.
void signal_stop(Running& running) {
  running.halt.stop();
}

// Checks a server's last use once per interval; stops it when it has been
// idle for the registry's idle time and nobody leases its folder.
struct Watcher : std::enable_shared_from_this<Watcher> {
  Watcher(std::shared_ptr<State> state, rt::Runtime& runtime, fs::path folder,
          std::shared_ptr<serve::Ctx> ctx, rt::StopReceiver stop,
          std::chrono::milliseconds interval)
      : state(std::move(state)), runtime(runtime), folder(std::move(folder)), ctx(std::move(ctx)),
        stop(std::move(stop)), interval(interval) {}

  // An owning reference: the registry stays alive as long as a watcher is armed, so its servers
  // must be stopped before it can go away.
  std::shared_ptr<State> state;
  rt::Runtime& runtime;
  fs::path folder;
  std::shared_ptr<serve::Ctx> ctx;
  rt::StopReceiver stop;
  std::chrono::milliseconds interval;

  void arm() {
    // The pending timer is what keeps the watcher alive. A tick that returns without arming again
    // lets it go.
    runtime.after(interval, [self = shared_from_this()] { self->tick(); });
  }

  void tick() {
    if (stop.stopped()) return;
    const auto now = serve::Ctx::Clock::now();
    const auto last = ctx->last_used();
    // Another thread may use the server between the two reads above, which puts the last use after
    // `now`; that counts as no idle time.
    const auto elapsed = last > now ? serve::Ctx::Clock::duration::zero() : now - last;
    // A lease does not reset the idle clock. A server unused for longer than the limit while
    // leased stops at the first tick after the lease ends, unless it is used before then.
    if (elapsed >= state->idle() && !state->leased(folder)) return state->stop_if(folder, ctx);
    arm();
  }
};

} // namespace

bool PathLess::operator()(const fs::path& a, const fs::path& b) const {
  // Comparing components rather than characters keeps a folder next to its subfolders: "/a/b"
  // sorts before "/a-b", although "-" comes before "/" in ASCII.
  return parts(a) < parts(b);
}

types::Json to_json(const Info& info) {
  // A missing value becomes null, so the object has the same four keys whatever was found.
  auto optional = [](const std::optional<std::string>& text) {
    return text ? types::Json(*text) : types::Json(nullptr);
  };
  types::Json json = types::Json::object();
  json["entry"] = optional(info.entry);
  json["url"] = optional(info.url);
  json["signature"] = info.signature;
  json["dev_script"] = optional(info.dev_script);
  return json;
}

Lease& Lease::operator=(Lease&& other) noexcept {
  // The lease held so far is given back before the other one is taken over. Without this test,
  // moving a lease onto itself would release it.
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    state_ = std::move(other.state_);
  }
  return *this;
}

Lease::~Lease() {
  release();
}

void Lease::release() {
  // Moving the pointer out empties the member, so a second call, or the destructor of a moved-from
  // lease, does nothing.
  if (auto state = std::move(state_)) state->release(path_);
}

std::shared_ptr<State> State::create(rt::Runtime& runtime, std::chrono::milliseconds idle) {
  return std::make_shared<State>(runtime, idle);
}

std::expected<Info, std::string>
State::info_pref(const std::optional<std::vector<std::string>>& touched, const fs::path& folder,
                 std::optional<std::uint16_t> port, bool start) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return std::unexpected(unusable(folder, ec));

  struct Found {
    std::optional<std::string> entry, dev_script;
    std::string signature;
  };
  // The lambda borrows this function's locals, which works because the call returns only with the
  // result. Exceptions from the walk are turned into the error text.
  std::expected<Found, std::string> found =
      runtime_.run_blocking([&]() -> std::expected<Found, std::string> {
        try {
          Found f;
          f.entry = touched ? entry::detect_entry_for(canonical, *touched)
                            : entry::detect_entry(canonical);
          f.dev_script = entry::dev_script(canonical);
          f.signature = signature(canonical);
          return f;
        } catch (const std::exception& e) {
          return std::unexpected(std::string(e.what()));
        }
      });
  if (!found) return std::unexpected(found.error());

  Info info{.entry = found->entry, .signature = found->signature, .dev_script = found->dev_script};
  // Without a page, or without `start`, the answer carries no address and no server is started.
  if (!info.entry || !start) return info;
  auto base = ensure(canonical, port);
  if (!base) return std::unexpected(base.error());
  std::string url = *base;
  std::string_view rest = *info.entry;
  // Encodes the page's path segment by segment, so the slashes survive: "a b/c.html" becomes
  // "a%20b/c.html". The base address already ends in a slash.
  while (true) {
    const auto cut = rest.find('/');
    url += encode_seg(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    url += '/';
    rest.remove_prefix(cut + 1);
  }
  info.url = std::move(url);
  return info;
}

std::expected<std::string, std::string> State::ensure(const fs::path& folder,
                                                      std::optional<std::uint16_t> port) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return std::unexpected(unusable(folder, ec));

  std::shared_ptr<serve::Ctx> ctx;
  std::optional<rt::StopReceiver> server_stop, watcher_stop;
  std::optional<tcp::acceptor> listener;
  {
    // Held from the lookup to the insertion, so two calls for the same folder cannot both start a
    // server.
    std::unique_lock lock(servers_mutex_);
    if (auto hit = servers_.find(canonical); hit != servers_.end()) {
      // Counts as a use and so postpones the idle stop. The wanted port plays no part when a
      // server already exists.
      hit->second.ctx->touch();
      return base_url(*hit->second.ctx);
    }

    // Picks the entry with the oldest last use among those without a lease. When all four folders
    // are leased there is nothing to evict, and the caller gets the error instead of a fifth
    // server.
    while (servers_.size() >= kMaxServers) {
      auto pick = servers_.end();
      serve::Ctx::Clock::time_point oldest{};
      for (auto it = servers_.begin(); it != servers_.end(); ++it) {
        if (leased(it->first)) continue;
        const auto last = it->second.ctx->last_used();
        if (pick == servers_.end() || last < oldest) {
          pick = it;
          oldest = last;
        }
      }
      if (pick == servers_.end())
        return std::unexpected(
            std::string("Too many previews are busy right now. Try again in a moment."));
      // Moved out first, because erasing the entry destroys what the iterator refers to.
      Running evicted = std::move(pick->second);
      servers_.erase(pick);
      signal_stop(evicted);
    }

    std::optional<std::expected<tcp::acceptor, std::string>> bound_listener;
    bool bound = false;
    if (port && *port >= 1024 && *port != kRefusedPort) {
      bound_listener = listen_on(runtime_.io(), *port, bound);
      if (!*bound_listener) bound_listener.reset(); // the preferred port is only a wish
    }
    if (!bound_listener) {
      // Port 0 lets the system choose a free port.
      bound_listener = listen_on(runtime_.io(), 0, bound);
      if (!*bound_listener && !bound)
        return std::unexpected(
            fmt::format("Could not start the preview server: {}", bound_listener->error()));
      if (!*bound_listener) return std::unexpected(bound_listener->error());
    }
    listener.emplace(std::move(**bound_listener));

    std::string token;
    // Runs before the entry is inserted, so a failure leaves the map without a half-built server,
    // and the listener closes as it goes out of scope.
    try {
      token = new_token();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    ctx = std::make_shared<serve::Ctx>();
    ctx->root = canonical;
    ctx->token = std::move(token);
    boost::system::error_code endpoint_ec;
    ctx->port = listener->local_endpoint(endpoint_ec).port();
    Running running{.ctx = ctx, .halt = rt::StopSender()};
    // Both receivers are taken before the lock is released, because afterwards another thread may
    // already have removed the entry together with its sender.
    server_stop = running.halt.receiver();
    watcher_stop = running.halt.receiver();
    servers_.insert_or_assign(canonical, std::move(running));
  }

  // The socket has been listening since it was bound, so a connection made before this point waits
  // in its backlog.
  serve::run(runtime_, std::move(*listener), serve::router(ctx, runtime_), *server_stop);
  watch_idle(canonical, ctx, *watcher_stop);
  return base_url(*ctx);
}

void State::watch_idle(const fs::path& folder, std::shared_ptr<serve::Ctx> ctx,
                       rt::StopReceiver stop) {
  // A quarter of the idle time, kept within bounds: 1800 seconds would give 450 and becomes 30
  // seconds, while 40 milliseconds would give 10 and becomes 20. A server can therefore outlive
  // its idle time by about one interval.
  const auto interval = std::clamp<std::chrono::milliseconds>(
      idle_ / 4, std::chrono::milliseconds(20), std::chrono::seconds(30));
  std::make_shared<Watcher>(shared_from_this(), runtime_, folder, std::move(ctx), std::move(stop),
                            interval)
      ->arm();
}

Lease State::lease(const fs::path& folder) {
  fs::path key = canonical_or_given(folder);
  {
    std::lock_guard lock(leases_mutex_);
    // A new key starts at zero, and several leases on one folder add up. The key must take the
    // same canonical form as the servers' keys, or eviction would not see the lease.
    ++leases_[key];
  }
  return Lease(std::move(key), shared_from_this());
}

// Looks the path up without canonicalising it; eviction and the watcher pass the canonical key of
// the server's entry.
bool State::leased(const fs::path& folder) const {
  std::lock_guard lock(leases_mutex_);
  auto it = leases_.find(folder);
  return it != leases_.end() && it->second > 0;
}

void State::release(const fs::path& path) {
  std::lock_guard lock(leases_mutex_);
  auto it = leases_.find(path);
  if (it == leases_.end()) return;
  // The last lease removes the entry, so the map holds just the folders that are leased now.
  if (it->second <= 1) {
    leases_.erase(it);
  } else {
    --it->second;
  }
}

void State::stop(const fs::path& folder) {
  const fs::path key = canonical_or_given(folder);
  // Carries the entry out of the locked block, so the stop is signalled after the servers lock is
  // released.
  std::optional<Running> removed;
  {
    std::lock_guard lock(servers_mutex_);
    auto it = servers_.find(key);
    if (it == servers_.end()) return;
    removed.emplace(std::move(it->second));
    servers_.erase(it);
  }
  signal_stop(*removed);
}

void State::stop_if(const fs::path& folder, const std::shared_ptr<serve::Ctx>& ctx) {
  std::optional<Running> removed;
  {
    std::lock_guard lock(servers_mutex_);
    auto it = servers_.find(folder);
    // Between the watcher's check and this lock the folder's server may have been stopped and
    // replaced. Comparing the context spares the new one.
    if (it == servers_.end() || it->second.ctx != ctx) return;
    removed.emplace(std::move(it->second));
    servers_.erase(it);
  }
  signal_stop(*removed);
}

void State::stop_all() {
  std::map<fs::path, Running, PathLess> all;
  {
    std::lock_guard lock(servers_mutex_);
    // Empties the registry in one step under the lock; the servers are then signalled without it.
    all.swap(servers_);
  }
  for (auto& [folder, running] : all)
    signal_stop(running);
}

std::expected<dev::DevStatus, std::string> State::dev_start(const fs::path& given) {
  std::error_code ec;
  const fs::path folder = fs::canonical(given, ec);
  if (ec)
    return std::unexpected(
        fmt::format("Project folder {} is not usable: {}", given.string(), ec.message()));
  // Covers the check and the spawn together, so two calls cannot both find nothing running and
  // start twice. The map's own lock is taken only briefly, so status queries need not wait for a
  // start.
  std::lock_guard start(starting_);
  std::shared_ptr<dev::Dev> earlier;
  {
    std::lock_guard lock(devs_mutex_);
    if (auto it = devs_.find(folder); it != devs_.end()) earlier = it->second;
  }
  if (earlier) {
    if (earlier->running()) return earlier->status(0);
    earlier->kill_now();
  }
  // Until the new server is stored below, the map still holds the earlier one, so its output stays
  // readable when there is no script or the spawn fails.
  const auto script = entry::dev_script(folder);
  if (!script)
    return std::unexpected(
        std::string(R"(This project's package.json has no "dev" or "start" script.)"));
  auto started = dev::spawn(runtime_, folder, *script);
  if (!started) return std::unexpected(started.error());
  {
    std::lock_guard lock(devs_mutex_);
    devs_[folder] = *started;
  }
  return (*started)->status(0);
}

std::optional<dev::DevStatus> State::dev_status(const fs::path& folder, std::uint64_t since) const {
  std::error_code ec;
  const fs::path key = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  std::lock_guard lock(devs_mutex_);
  auto it = devs_.find(key);
  if (it == devs_.end()) return std::nullopt;
  return it->second->status(since);
}

void State::dev_stop(const fs::path& folder) {
  std::error_code ec;
  fs::path key = fs::canonical(folder, ec);
  // Unlike the status query, this goes on with the path as given, so a server whose folder has
  // been deleted can still be killed.
  if (ec) key = folder;
  std::lock_guard lock(devs_mutex_);
  if (auto it = devs_.find(key); it != devs_.end()) it->second->kill_now();
}

void State::kill_devs() {
  std::lock_guard lock(devs_mutex_);
  for (auto& [folder, server] : devs_)
    server->kill_now();
}

std::optional<std::uint16_t> State::port_of(const fs::path& canonical) const {
  std::lock_guard lock(servers_mutex_);
  auto it = servers_.find(canonical);
  if (it == servers_.end()) return std::nullopt;
  return it->second.ctx->port;
}

std::vector<fs::path> State::served() const {
  std::lock_guard lock(servers_mutex_);
  std::vector<fs::path> folders;
  for (const auto& [folder, running] : servers_)
    folders.push_back(folder);
  return folders;
}

std::string encode_seg(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (char c : segment) {
    // Plain char may be signed, so bytes above 127 are converted before they are compared and
    // printed: "é" in UTF-8 becomes "%C3%A9".
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '.' || b == '_' || b == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

std::optional<std::uint16_t> remembered_port(state::AppState& app, const fs::path& folder) {
  const auto ports = store::setting(*app.db, "preview_ports");
  if (!ports || !ports->is_object()) return std::nullopt;
  const auto it = ports->find(agent::paths::text(folder));
  if (it == ports->end()) return std::nullopt;
  // The JSON value may be held as an unsigned or a signed integer, and both are accepted. Negative
  // numbers, 65536 and above, fractions and strings count as no remembered port.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() < 65536)
    return static_cast<std::uint16_t>(it->get<std::uint64_t>());
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0 && it->get<std::int64_t>() < 65536)
    return static_cast<std::uint16_t>(it->get<std::int64_t>());
  return std::nullopt;
}

void remember_port(state::AppState& app, const fs::path& folder) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec || !app.preview) return;
  const auto port = app.preview->port_of(canonical);
  if (!port) return;
  // The port is looked up by the canonical folder but stored under the folder as given, the same
  // key that is used for reading it back.
  const std::string key = agent::paths::text(folder);
  auto stored = store::setting(*app.db, "preview_ports");
  types::Json ports = stored && stored->is_object() ? *stored : types::Json::object();
  // Skips the write to the settings when the stored port is already the current one.
  if (auto it = ports.find(key); it != ports.end() && *it == types::Json(*port)) return;
  ports[key] = *port;
  while (ports.size() > kRememberedPorts) {
    auto smallest = ports.begin();
    for (auto it = ports.begin(); it != ports.end(); ++it)
      if (it.key() < smallest.key()) smallest = it;
    ports.erase(smallest);
  }
  (void)store::set_setting_value(*app.db, "preview_ports", ports);
}

std::vector<std::string> touched_by(state::AppState& app, std::string_view run_id,
                                    const fs::path& folder) {
  std::vector<std::vector<std::string>> lists;
  std::string id(run_id);
  // Follows the chain from the given run back to the ones it resumed. The limit also ends a chain
  // that loops, and a missing summary keeps what was gathered so far.
  for (int i = 0; i < 5; ++i) {
    auto summary = agent::get_summary(app, id);
    if (!summary) break;
    entry::RunPaths paths(folder);
    agent::read_events(app, id, 0, [&](std::size_t, types::AgentEventRecord record) {
      paths.push(record);
      return true;
    });
    lists.push_back(paths.take());
    if (!summary->resumed_from) break;
    id = *summary->resumed_from;
  }
  std::vector<std::string> result;
  // Goes from the oldest run to the newest and moves a repeated path to the end, so its latest
  // touch decides its place: [a, b] followed by [a, c] gives [b, a, c].
  for (auto list = lists.rbegin(); list != lists.rend(); ++list)
    for (auto& path : *list) {
      std::erase(result, path);
      result.push_back(std::move(path));
    }
  return result;
}

} // namespace preview
