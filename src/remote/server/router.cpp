/*
 * Builds the phone server's request path and its connection options. Each request becomes a
 * runtime task, passes the peer guard and the security headers, and is matched against the route
 * table; routes mounted under "/api" then go through `require_auth`, which attaches the calling
 * device for the handler to read with `device_of`. Answers travel back through the `respond`
 * callback, which a layer may wrap to change the response. The shared `Ctx` is captured by the
 * handlers, so it lives as long as the router does.
 */
#include "remote/server/router.h"

#include <fmt/format.h>

#include "core/rt.h"
#include "core/state.h"
#include "http/crowd.h"
#include "remote/server/agents.h"
#include "remote/server/chat.h"
#include "remote/server/error.h"
#include "remote/server/handlers.h"
#include "remote/server/ship.h"
#include "remote/server/web.h"
#include "store/settings.h"
#include "text/text.h"

namespace remote::server {
namespace {

using http::Verb;

constexpr std::string_view kNotSignedIn =
    "Not signed in. Pair this device again from the computer.";

// Replaces every header of that name (any case) with one value at the end.
void set_header(http::Response& response, std::string_view name, std::string value) {
  std::erase_if(response.headers, [&](const auto& header) {
    return text::ascii_equal_ignoring_case(header.first, name);
  });
  response.headers.emplace_back(std::string(name), std::move(value));
}

// The same answer for a missing header, a malformed one and an unknown token, so the caller can't
// tell which check failed.
http::Response unauthorized() {
  auto response = error_response(ApiError::make(401, kNotSignedIn));
  response.headers.emplace_back("www-authenticate", "Bearer");
  return response;
}

// The token of an "authorization" value, when its form is right.
std::optional<std::string_view> bearer_token(std::string_view value) {
  // Printable ASCII and tabs only; one other byte refuses the whole value.
  for (char c : value)
    if (!((c >= 32 && c <= 126) || c == '\t')) return std::nullopt;
  value = text::ascii_trim(value, " \t");
  // Split at the first space, with the scheme in any case: "bearer   abc" gives "abc". A tab alone
  // between the two is no separator, so "Bearer\tabc" is refused.
  const auto space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  if (!text::ascii_equal_ignoring_case(value.substr(0, space), "bearer")) return std::nullopt;
  const std::string_view token = text::ascii_trim(value.substr(space + 1), " \t");
  // The upper bound keeps overlong values from reaching `authenticate`.
  if (token.empty() || token.size() > 256) return std::nullopt;
  return token;
}

// A handler that answers from the request alone.
using Simple = std::function<http::Response(const Ctx&, const http::Routed&)>;
// For handlers that return a finished response: it is sent before the task ends. Handlers that
// answer later or stream are registered with a lambda of their own in `router`.
http::RouteHandler simple(std::shared_ptr<const Ctx> ctx, Simple handler) {
  return [ctx = std::move(ctx), handler = std::move(handler)](
             http::Routed routed, http::Respond respond) { respond(handler(*ctx, routed)); };
}

} // namespace

http::Options server_options(const Ctx& ctx) {
  // The check is copied out of `ctx` as a plain pointer, so the crowd doesn't refer back to the
  // `Ctx`. Without a check every address counts as refused, as in `peer_guard`.
  http::Crowd::Checks checks{.refused = [peer_ok = ctx.peer_ok](const auto& address) {
    return !peer_ok || !peer_ok(address);
  }};
  // Shares ownership of the `Auth`, since the crowd may outlive the caller's reference. The id it
  // is asked about is the one that `require_auth` vouched for.
  if (ctx.auth)
    checks.still_good = [auth = ctx.auth](std::string_view id) { return auth->is_paired(id); };
  return http::Options{.body_limit = kBodyLimit,
                       .oversized = http::Options::Oversized::Answer,
                       .shutdown = http::Options::Shutdown::Immediate,
                       .crowd =
                           std::make_shared<http::Crowd>(http::Crowd::Limits{}, std::move(checks))};
}

void peer_guard(const Ctx& ctx, http::Routed routed, http::Respond respond,
                const http::Next& next) {
  // A `Ctx` without a peer check lets nobody in. The refusal is a bare 403 with no body, so it
  // tells a stranger nothing about the server.
  if (!ctx.peer_ok || !ctx.peer_ok(routed.in.peer.address()))
    return respond(http::Response{.status = 403, .headers = {{"content-length", "0"}}});
  next(std::move(routed), std::move(respond));
}

void security_headers(http::Routed routed, http::Respond respond, const http::Next& next) {
  // Taken before `routed` is moved into `next`; the response callback runs when the path is no
  // longer at hand. The prefix also covers "/api/pair", whose answer holds a token and must not be
  // cached.
  const bool api = routed.path().starts_with("/api");
  // Wraps the callback instead of the call, so that the headers also land on errors and on answers
  // given later by another task.
  next(std::move(routed), [api, respond = std::move(respond)](http::Response response) mutable {
    set_header(response, "strict-transport-security", "max-age=31536000");
    set_header(response, "x-content-type-options", "nosniff");
    set_header(response, "referrer-policy", "no-referrer");
    set_header(response, "x-frame-options", "DENY");
    // Replaces a handler's own value, so the screenshot's "cache-control" isn't sent twice. Web
    // app files keep whatever caching header they came with.
    if (api) set_header(response, "cache-control", "no-store");
    respond(std::move(response));
  });
}

// Every refusal returns before `next`, so a handler behind this guard can count on an attached
// device. The request's body isn't touched here.
void require_auth(const Ctx& ctx, http::Routed routed, http::Respond respond,
                  const http::Next& next) {
  const auto& request = routed.in.request;
  auto header = request.find(boost::beast::http::field::authorization);
  if (header == request.end()) return respond(unauthorized());
  // A view into the request's header: it must be used up before `routed` is moved on.
  auto token = bearer_token(std::string_view(header->value().data(), header->value().size()));
  if (!token) return respond(unauthorized());
  auto device = ctx.auth->authenticate(*token);
  if (!device) return respond(unauthorized());
  // Unforced, as this runs for each signed-in request and would otherwise write to the store each
  // time the list is marked.
  persist(*ctx.auth, ctx.host->state(), Force::No);
  // Tells the connection's crowd which device is calling. The callback may be unset, and the id
  // must be read before the device is moved out on the next line.
  if (routed.in.vouch) routed.in.vouch(device->id);
  routed.attached = std::move(*device);
  next(std::move(routed), std::move(respond));
}

// The reference points into `routed` and is valid no longer than it. On a route without the guard
// the cast would throw `std::bad_any_cast`, so `pair` must not call this.
const auth::Device& device_of(const http::Routed& routed) {
  // Only routes behind the bearer guard ask, and the guard attached it.
  return std::any_cast<const auth::Device&>(routed.attached);
}

std::shared_ptr<const http::Router> router(std::shared_ptr<const Ctx> ctx) {
  // Captures `ctx` by reference just while the table is built; `simple` receives its own copy of
  // the pointer for each handler.
  auto on = [&](Simple handler) { return simple(ctx, std::move(handler)); };

  http::Routes api;
  api.add("/me", {{Verb::get, on(me)}})
      .add("/approvals", {{Verb::get, on(approvals_list)}})
      .add("/approvals/resolve", {{Verb::post, on(approvals_resolve)}})
      .add("/usage", {{Verb::get, on(usage)}})
      .add("/projects", {{Verb::get, on(projects)}})
      .add("/models", {{Verb::get, on(models)}})
      .add("/chat", {{Verb::post, [ctx](http::Routed routed,
                                        http::Respond respond) { respond(chat(ctx, routed)); }}})
      .add("/chat/cancel", {{Verb::post, on(chat_cancel)}})
      .add("/agents", {{Verb::get, on(agents_list)}, {Verb::post, on(agents_start)}})
      .add("/agents/{id}", {{Verb::get,
                             [ctx](http::Routed routed, http::Respond respond) {
                               // Gets `respond` itself and so may answer after it has returned.
                               agents_get(ctx, routed, std::move(respond));
                             }},
                            {Verb::delete_, on(agents_delete)}})
      .add("/agents/clear-finished", {{Verb::post, on(agents_clear_finished)}})
      .add("/agents/{id}/follow-up", {{Verb::post, on(agents_follow_up)}})
      .add("/agents/{id}/thread", {{Verb::get, on(agents_thread)}})
      .add("/agents/{id}/thread/remove", {{Verb::post, on(agents_thread_remove)}})
      .add("/agents/{id}/review", {{Verb::get, on(agents_review)}})
      .add("/agents/{id}/review/undo", {{Verb::post, on(agents_review_undo)}})
      .add("/agents/{id}/screenshot", {{Verb::get, on(agents_screenshot)}})
      .add("/harnesses", {{Verb::get, on(harnesses)}})
      .add("/presets", {{Verb::get, on(presets_list)}})
      .add("/ship/info", {{Verb::get, on(ship_info)}})
      .add("/ship/diff", {{Verb::get, on(ship_diff)}})
      .add("/ship/is-repo", {{Verb::get, on(ship_is_repo)}})
      .add("/ship/records", {{Verb::get, on(ship_records)}})
      .add("/ship/draft", {{Verb::post, on(ship_draft)}})
      .add("/ship/plan", {{Verb::post, on(ship_plan)}})
      .add("/ship/execute", {{Verb::post, on(ship_execute)}})
      .add("/agents/{id}/stop", {{Verb::post, on(agents_stop)}})
      .add("/agents/{id}/resume", {{Verb::post, on(agents_resume)}})
      .add("/agents/{id}/events",
           {{Verb::get, [ctx](http::Routed routed,
                              http::Respond respond) { respond(agents_events(ctx, routed)); }}})
      .wrap_each([ctx](http::Routed routed, http::Respond respond, const http::Next& next) {
        // Wraps the routes of `api` alone. A route added to `outer` instead would be reachable
        // without a token.
        require_auth(*ctx, std::move(routed), std::move(respond), next);
      });

  http::Routes outer;
  // Kept outside the guarded table, because a device that is pairing has no token to show.
  outer.add("/api/pair", {{Verb::post, on(pair)}})
      .mount("/api", std::move(api))
      .fallback(on(static_files))
      .layer(security_headers)
      .layer([ctx](http::Routed routed, http::Respond respond, const http::Next& next) {
        peer_guard(*ctx, std::move(routed), std::move(respond), next);
      });
  // The body limit is the server's (`server_options`), answered by the body
  // readers, so that the bearer guard runs before a body is looked at.
  auto handler = std::move(outer).build();
  return std::make_shared<const http::Router>(
      [ctx, handler = std::move(handler)](http::Incoming incoming, http::Respond respond) {
        // Handlers may block (database, keychain): each request is a task.
        auto shared = std::make_shared<std::pair<http::Incoming, http::Respond>>(
            std::move(incoming), std::move(respond));
        // The pair is shared by the task and this frame, so that `respond` is still here to answer
        // 503 when the runtime takes no more tasks.
        if (!ctx->runtime->spawn([handler, shared] {
              handler(std::move(shared->first), std::move(shared->second));
            }))
          shared->second(http::Response{.status = 503, .headers = {{"content-length", "0"}}});
      });
}

} // namespace remote::server
