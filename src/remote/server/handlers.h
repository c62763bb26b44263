// The phone API's handlers.
#pragma once

#include <string>

#include "http/routes.h"
#include "remote/server/context.h"

namespace remote::server {

// The product version that the phone sees.
inline constexpr std::string_view kVersion = "0.2.9";

// The body of POST /api/pair: {"secret", "name"?} or [secret, name?].
struct PairReq {
  std::string secret;
  std::string name;
};

// POST /api/pair: a pairing secret for a device token.
http::Response pair(const Ctx& ctx, const http::Routed& routed);
// GET /api/me: the calling device and the Agent defaults' access.
http::Response me(const Ctx& ctx, const http::Routed& routed);

} // namespace remote::server

namespace types {
template <>
std::expected<remote::server::PairReq, std::string> read<remote::server::PairReq>(const Json&);
}
