/*
 * Answers the two requests about the device itself: `pair` trades a secret for a token, and `me`
 * tells a paired device who it is. `pair` runs without the bearer guard, since its caller has no
 * token yet, while `me` depends on the device that the guard attached. Both go through the shared
 * `Auth` or the store, so neither keeps state here.
 */
#include "remote/server/handlers.h"

#include <fmt/format.h>

#include "core/state.h"
#include "remote/server/error.h"
#include "remote/server/router.h"
#include "store/settings.h"
#include "types/record.h"

namespace remote::server {
namespace {

constexpr auto kPairFields = std::tuple{
    types::record::required("secret", &PairReq::secret),
    types::record::with_default("name", &PairReq::name),
};

} // namespace

http::Response pair(const Ctx& ctx, const http::Routed& routed) {
  auto body = http::json_body<PairReq>(routed);
  if (!body) return std::move(body.error());
  auto exchanged = ctx.auth->exchange(routed.in.peer.address(), body->secret, body->name);
  auto& app = ctx.host->state();
  if (!exchanged) {
    const auto& failure = exchanged.error();
    // Of the failed exchanges, just this kind is logged and carries a Retry-After.
    if (failure.kind == auth::ExchangeError::Kind::TooManyAttempts)
      store::log(*app.db, "warn", "remote", "Too many pairing attempts from one address; refused.");
    auto response = error_response(ApiError::make(failure.status(), failure.text()));
    if (failure.kind == auth::ExchangeError::Kind::TooManyAttempts)
      response.headers.emplace_back("retry-after", "60");
    return response;
  }
  auto& [token, device] = *exchanged;
  // Forced, because an unforced call within the interval would return without writing, and a
  // restart could then lose a device that already holds its token.
  persist(*ctx.auth, app, Force::Yes);
  store::log(*app.db, "info", "remote", fmt::format("[{}] paired", device.name));
  types::Json answer = types::Json::object();
  answer["device"] = {{"id", device.id}, {"name", device.name}};
  answer["token"] = token;
  return json_response(200, answer);
}

http::Response me(const Ctx& ctx, const http::Routed& routed) {
  const auto& device = device_of(routed);
  // Read from the store on each call, so a changed default shows at the next request.
  const auto [access, steps] = saved_agent_defaults(ctx.host->state());
  types::Json answer = types::Json::object();
  answer["agent_access"] = std::string(types::to_string(access));
  answer["id"] = device.id;
  answer["name"] = device.name;
  answer["version"] = std::string(kVersion);
  return json_response(200, answer);
}

} // namespace remote::server

namespace types {
template <>
std::expected<remote::server::PairReq, std::string>
read<remote::server::PairReq>(const Json& value) {
  // An array body may stop after the secret, which is the one required field.
  return types::record::read<remote::server::PairReq>(
      value, {.name = "PairReq", .positional_min = 1}, remote::server::kPairFields);
}
} // namespace types
