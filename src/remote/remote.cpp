/*
 * Ties the pairing state to the application: the remote commands, the keyring storage of device
 * tokens and the JSON the interface receives. Commands get the shared `Auth` from `auth_of`, which
 * builds it on first use from the stored device list, and several of them answer with a snapshot
 * from `info`. A new `Auth` has no tokens; `preload_tokens` brings them in from the keyring.
 * Server, auth and status each have their own mutex in `State`, and the code here releases one
 * before it takes the next.
 */
#include "remote/remote.h"

#include <fmt/format.h>

#include <qrcodegen/qrcodegen.hpp>

#include "core/dispatcher.h"
#include "core/state.h"
#include "remote/server/context.h"
#include "secrets/vault.h"
#include "store/settings.h"

namespace remote {
namespace {

constexpr std::string_view kTokenPrefix = "remote-device:";

// Load, save and remove all build the entry name here: id "ab12" gives "remote-device:ab12". With
// another prefix, tokens saved earlier would not be found.
std::string token_name(std::string_view id) {
  return fmt::format("{}{}", kTokenPrefix, id);
}

bool enabled(state::AppState& app) {
  auto value = store::setting(*app.db, "remote_enabled");
  // A missing setting or one of another type counts as off; the type is tested before the value is
  // read.
  return value && value->is_boolean() && value->get<bool>();
}

// The QR code of `text` as a square SVG picture at least 240 pixels wide,
// with a quiet zone of 4 modules.
std::expected<std::string, std::string> qr_svg(const std::string& text) {
  try {
    // Allows every QR size from 1 to 40, lets the library choose the mask (-1) and keeps the
    // correction level at medium even if a higher one would fit. Text too long for size 40 throws
    // and is caught below.
    const auto code =
        qrcodegen::QrCode::encodeSegments(qrcodegen::QrSegment::makeSegments(text.c_str()),
                                          qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, false);
    // The 8 is the quiet zone, 4 modules on each side.
    const int modules = code.getSize() + 8;
    // Rounds up to whole pixels per module, so the picture reaches 240 without blurred edges: a
    // code of 41 modules gives 49 with the margin, 288 / 49 = 5 pixels each and 245 in all.
    const int unit = std::max(1, (240 + modules - 1) / modules);
    const int size = unit * modules;
    std::string path;
    // Each dark module becomes one closed square, shifted by the quiet zone: at 5 pixels, module
    // 0,0 is "M20,20h5v5h-5z".
    for (int y = 0; y < code.getSize(); ++y)
      for (int x = 0; x < code.getSize(); ++x)
        if (code.getModule(x, y))
          path +=
              fmt::format("M{},{}h{}v{}h-{}z", (x + 4) * unit, (y + 4) * unit, unit, unit, unit);
    return fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\" viewBox=\"0 0 "
        "{0} {0}\" shape-rendering=\"crispEdges\"><rect width=\"{0}\" height=\"{0}\" "
        "fill=\"#ffffff\"/><path fill=\"#000000\" d=\"{1}\"/></svg>",
        size, path);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Could not draw the QR code: {}", e.what()));
  }
}

using Kind = shell::Kind;

shell::Result pair_start(state::AppState& app, State& state) {
  std::string url;
  {
    std::lock_guard lock(state.server_mutex);
    if (!state.server)
      return std::unexpected(std::string("Remote is not running. Turn it on first."));
    // Copied so that the server lock is released before `auth_of` takes the auth lock.
    url = state.server->url;
  }
  auto auth = auth_of(app, state);
  const auto now = auth->now();
  auto secret = auth::random_hex(32);
  if (!secret) return std::unexpected(secret.error());
  const auto expires = now + auth::kSecretLifetime;
  // The secret is registered before the link is handed out, so a quick scan already finds it. It
  // replaces the secret of an earlier code.
  auth->begin_pairing(*secret, expires);
  // The secret follows the "#" because browsers do not send that part of an address in the
  // request.
  const std::string link = fmt::format("{}/pair#{}", url, *secret);
  auto svg = qr_svg(link);
  if (!svg) return std::unexpected(svg.error());
  store::log(*app.db, "info", "remote", "Pairing code shown (valid 5 minutes).");
  // Reads the clock again because drawing and logging took time. Part seconds are dropped (299.6
  // gives 299), and a lifetime already over gives 0, since a negative count would turn into a huge
  // number in the unsigned cast below.
  const auto left =
      auth->now() < expires
          ? std::chrono::duration_cast<std::chrono::seconds>(expires - auth->now()).count()
          : 0;
  types::Json answer = types::Json::object();
  answer["url"] = link;
  answer["svg"] = *svg;
  answer["expires_in_secs"] = static_cast<std::uint64_t>(left);
  return answer;
}

shell::Result revoke(state::AppState& app, State& state, const std::string& id) {
  auto auth = auth_of(app, state);
  // Memory comes first: from here on the token no longer authenticates, however long the keyring
  // takes.
  auto removed = auth->revoke(id);
  if (!removed) {
    server::persist(*auth, app, server::Force::Yes);
    return to_json(info(app, state));
  }
  // The result is kept until the device list has been persisted, so a keyring failure does not
  // undo the revocation. The caller then gets an error that says the device is revoked all the
  // same.
  auto deleted = auth->vault().remove(id);
  server::persist(*auth, app, server::Force::Yes);
  if (!deleted) {
    store::log(*app.db, "warn", "remote",
               "A device was revoked, but its token could not be removed from the keychain.");
    return std::unexpected(
        fmt::format("The device was revoked and can no longer connect, but: {}", deleted.error()));
  }
  store::log(*app.db, "info", "remote",
             fmt::format("[{}] revoked from this computer", removed->name));
  return to_json(info(app, state));
}

} // namespace

types::Json to_json(const Status& status) {
  types::Json value = types::Json::object();
  // Address fields exist only while running and `message` only on an error, so a reader has to
  // look at `state` first.
  switch (status.kind) {
  case Status::Kind::Off:
    value["state"] = "off";
    break;
  case Status::Kind::Starting:
    value["state"] = "starting";
    break;
  case Status::Kind::Running:
    value["state"] = "running";
    value["url"] = status.url;
    value["host"] = status.host;
    value["ip"] = status.ip;
    value["port"] = status.port;
    break;
  case Status::Kind::Error:
    value["state"] = "error";
    value["message"] = status.message;
    break;
  }
  return value;
}

void set_status(State& state, Status status) {
  std::lock_guard lock(state.status_mutex);
  // Replaces the whole status, so no URL or message of the previous state lingers.
  state.status = std::move(status);
}

std::vector<auth::Device> stored_devices(state::AppState& app) {
  return server::read_devices(store::setting(*app.db, "remote_devices"));
}

std::map<std::string, std::string> KeyringVault::load(const std::vector<std::string>& ids) {
  std::map<std::string, std::string> tokens;
  // An empty entry is left out because, once in memory, it would match an empty token in
  // `authenticate`.
  for (const auto& id : ids)
    if (auto token = secrets::get(token_name(id)); token && !token->empty())
      tokens.emplace(id, std::move(*token));
  return tokens;
}

std::expected<void, std::string> KeyringVault::save(std::string_view id, std::string_view token) {
  return secrets::set(token_name(id), token);
}

std::expected<void, std::string> KeyringVault::remove(std::string_view id) {
  return secrets::remove(token_name(id));
}

std::shared_ptr<auth::Auth> auth_of(state::AppState& app, State& state) {
  // Held across the check and the creation, so simultaneous first callers share one object. Two
  // objects would each have their own pending secret and device list.
  std::lock_guard lock(state.auth_mutex);
  if (!state.auth)
    state.auth =
        std::make_shared<auth::Auth>(std::make_shared<KeyringVault>(), stored_devices(app));
  return state.auth;
}

void preload_tokens(auth::Auth& auth) {
  // `device_ids` returns a copy, so the keyring is read without holding the lock of `Auth`. The
  // merge then keeps tokens of devices paired in the meantime.
  auth.merge_tokens(auth.vault().load(auth.device_ids()));
}

types::Json to_json(const RemoteInfo& info) {
  types::Json value = types::Json::object();
  value["enabled"] = info.enabled;
  value["status"] = to_json(info.status);
  types::Json devices = types::Json::array();
  for (const auto& device : info.devices)
    devices.push_back(to_json(device));
  value["devices"] = std::move(devices);
  return value;
}

RemoteInfo info(state::AppState& app, State& state) {
  RemoteInfo result;
  result.enabled = enabled(app);
  {
    std::lock_guard lock(state.auth_mutex);
    // Before the first `auth_of` call the stored list is read directly, so asking for the status
    // does not create the pairing state.
    result.devices = state.auth ? state.auth->devices() : stored_devices(app);
  }
  std::lock_guard lock(state.status_mutex);
  result.status = state.status;
  return result;
}

void register_commands(shell::Dispatcher& dispatcher) {
  // Builds a fresh list on each call, because two commands append a parameter of their own and
  // move the list away.
  auto states = [] {
    return std::vector<shell::Param>{shell::state_param<state::AppState>(),
                                     shell::state_param<State>()};
  };
  dispatcher.add({.name = "remote_status",
                  .runs = shell::Runs::Inline,
                  .params = states(),
                  .body = [](shell::Context& ctx) -> shell::Result {
                    return to_json(info(ctx.app(), ctx.state<State>()));
                  }});
  dispatcher.add({.name = "remote_pair_start",
                  .runs = shell::Runs::Inline,
                  .params = states(),
                  .body = [](shell::Context& ctx) -> shell::Result {
                    return pair_start(ctx.app(), ctx.state<State>());
                  }});
  dispatcher.add({.name = "remote_pair_cancel",
                  .runs = shell::Runs::Inline,
                  .params = states(),
                  .body = [](shell::Context& ctx) -> shell::Result {
                    // Harmless when nothing is pending: the reset has no effect and the answer is
                    // still null.
                    auth_of(ctx.app(), ctx.state<State>())->cancel_pairing();
                    return nullptr;
                  }});
  auto enabled_params = states();
  enabled_params.push_back({.key = "enabled", .kind = Kind::Boolean});
  dispatcher.add({.name = "remote_set_enabled",
                  .runs = shell::Runs::Task,
                  .params = std::move(enabled_params),
                  .body = [](shell::Context& ctx) -> shell::Result {
                    // The setting is stored before the server is touched, so if storing fails, the
                    // server stays as it was and the command returns the error.
                    const bool on = ctx.args.boolean("enabled");
                    if (auto stored = store::set_setting_value(*ctx.app().db, "remote_enabled", on);
                        !stored)
                      return std::unexpected(stored.error());
                    const AppHandle app{.registry = &ctx.registry, .runtime = &ctx.runtime};
                    if (on)
                      start(app);
                    else
                      stop(app);
                    return to_json(info(ctx.app(), ctx.state<State>()));
                  }});
  auto revoke_params = states();
  // This is the `id` of a device as listed in the `remote_status` answer, not its name.
  revoke_params.push_back({.key = "id", .kind = Kind::Text});
  // Deleting the token may wait on the keyring: never on the command thread.
  dispatcher.add({.name = "remote_revoke",
                  .runs = shell::Runs::Task,
                  .params = std::move(revoke_params),
                  .body = [](shell::Context& ctx) -> shell::Result {
                    return revoke(ctx.app(), ctx.state<State>(), ctx.args.text("id"));
                  }});
}

} // namespace remote
