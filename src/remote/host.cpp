// The application host of the phone's handlers, the web app's file lookup,
// and the loopback development server.
#include <boost/asio/ip/tcp.hpp>

#include <fmt/format.h>

#include <cstdlib>

#include "agent/commands/continue.h"
#include "agent/runner/runner.h"
#include "config/assets.h"
#include "core/rt.h"
#include "core/state.h"
#include "http/server.h"
#include "http/tls.h"
#include "remote/remote.h"
#include "remote/server/router.h"
#include "remote/server/web.h"

namespace remote {
namespace {

// Carries the phone handlers' requests over to the agent runner. It holds only the handle with its
// pointers, so the registry and the runtime must outlive it.
class AppHost final : public server::Host {
public:
  explicit AppHost(AppHandle app) : app_(app) {}

  state::AppState& state() override { return app_.registry->get<state::AppState>(); }

  std::expected<std::string, std::string> start_agent(types::AgentConfig config) override {
    // Events of phone runs are read back from the run's log.
    return agent::start_session_from(*app_.registry, *app_.runtime, std::move(config),
                                     [](types::AgentEvent) {});
  }

  std::expected<std::string, std::string> resume_agent(std::string run_id,
                                                       types::AgentConfig config) override {
    return agent::resume_run(*app_.registry, *app_.runtime, run_id, std::move(config));
  }

  std::expected<std::string, std::string> follow_up(std::string run_id, std::string instruction,
                                                    std::optional<types::Access> access,
                                                    std::optional<types::Harness> harness,
                                                    std::optional<std::string> model) override {
    // The phone request carries no step setting, so the saved default is read anew for each
    // follow-up.
    const auto steps = server::saved_agent_defaults(state()).second;
    return agent::follow_up_run(*app_.registry, *app_.runtime, run_id, std::move(instruction),
                                access, harness, std::move(model), true, steps);
  }

private:
  AppHandle app_;
};

} // namespace

std::unique_ptr<server::Host> app_host(AppHandle app) {
  return std::make_unique<AppHost>(app);
}

// The returned function owns its copy of `webroot` and can outlive the caller's string. Embedded
// files come first, so a file on disk with the same path is not used; with no web root, a path
// missing from the table gives nothing.
server::Assets app_assets(std::optional<std::string> webroot) {
  return [webroot = std::move(webroot)](std::string_view path) -> std::optional<server::Asset> {
    const auto& table = config::embedded_assets();
    if (auto found = table.lookup(path)) {
      std::string bytes(found->bytes.begin(), found->bytes.end());
      std::string type(config::mime_type(found->key));
      // Drops the first character of the key, so "/index.html" gives "index.html". The key must
      // not be empty, since `substr(1)` would throw.
      return server::Asset{std::move(bytes), std::move(type), found->key.substr(1)};
    }
    if (!webroot) return std::nullopt;
    return server::read_webroot(*webroot, path);
  };
}

// Returns the port in use. A certificate or listening failure returns before the server and the
// status in `state` are touched, so both keep their earlier values.
std::expected<std::uint16_t, std::string> serve_loopback(AppHandle app, std::uint16_t port,
                                                         const std::filesystem::path& cert,
                                                         const std::filesystem::path& key) {
  auto& registry = *app.registry;
  auto& state = registry.get<State>();
  auto& application = registry.get<state::AppState>();
  auto tls = http::load_tls(cert, key);
  if (!tls)
    return std::unexpected(fmt::format("The certificate could not be loaded: {}", tls.error()));
  auto auth = auth_of(application, state);
  // `authenticate` does not read the vault, so the tokens have to be in memory before the first
  // request, or phones paired earlier would be turned away.
  preload_tokens(*auth);

  namespace net = boost::asio;
  // Sets up its own socket because `bind_tailnet` refuses 127.0.0.1.
  net::ip::tcp::acceptor acceptor(app.runtime->io());
  boost::system::error_code ec;
  const net::ip::tcp::endpoint endpoint(net::ip::address_v4::loopback(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(128, ec);
  if (ec)
    return std::unexpected(fmt::format("Could not listen on 127.0.0.1:{}: {}", port, ec.message()));
  // Port 0 makes the system choose a free port, so the real number is read back for the URL, the
  // status and the result.
  const std::uint16_t bound = acceptor.local_endpoint(ec).port();

  // When the variable is unset, only embedded files are served.
  const char* root = std::getenv("CORVANTHIS_REMOTE_WEBROOT");
  auto ctx = std::make_shared<server::Ctx>(server::Ctx{
      .host = app_host(app),
      .auth = auth,
      .assets = app_assets(root ? std::optional<std::string>(root) : std::nullopt),
      .peer_ok = server::loopback_peer,
      .runtime = app.runtime,
  });
  rt::StopSender handle;
  // The receiver is taken from `handle` here, before the handle itself is moved into the state.
  // The lambda holds the certificate loaded above and gives the same one on each call.
  http::serve_tls(
      app.runtime->io(), std::move(acceptor), server::router(ctx), handle.receiver(),
      [config = *tls] { return config; }, server::server_options(*ctx));
  const std::string url = fmt::format("https://127.0.0.1:{}", bound);
  {
    // The block ends before `set_status` takes its own mutex, so the two locks are not nested.
    // `pair_start` reads the URL stored here.
    std::lock_guard lock(state.server_mutex);
    state.server = LiveServer{.url = url, .handle = std::move(handle)};
  }
  // Set last, so that "running" is not reported before the live server is in the state.
  set_status(state, Status{.kind = Status::Kind::Running,
                           .url = url,
                           .host = "127.0.0.1",
                           .ip = "127.0.0.1",
                           .port = bound});
  return bound;
}

} // namespace remote
