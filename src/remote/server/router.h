// The phone server's request handler: the route table (29 routes under
// "/api" behind the bearer guard, then "/api/pair", then the web app as the
// fallback) inside the body limit, the security headers and the peer guard,
// every request handled as a task of the runtime.
#pragma once

#include <memory>

#include "http/routes.h"
#include "remote/server/context.h"

namespace remote::server {

inline constexpr std::size_t kBodyLimit = 262144;

// The server options that go with the router: the body limit (answered 413
// by the body readers), the immediate shutdown, and the crowd of phones and
// strangers, where the peers `ctx` refuses have their own room and a device's
// revoking makes its addresses strangers again.
http::Options server_options(const Ctx& ctx);

std::shared_ptr<const http::Router> router(std::shared_ptr<const Ctx> ctx);

// The layers, for tests of their own.
void peer_guard(const Ctx& ctx, http::Routed routed, http::Respond respond, const http::Next& next);
void security_headers(http::Routed routed, http::Respond respond, const http::Next& next);
void require_auth(const Ctx& ctx, http::Routed routed, http::Respond respond,
                  const http::Next& next);

// The calling device that the bearer guard attached.
const auth::Device& device_of(const http::Routed& routed);

} // namespace remote::server
