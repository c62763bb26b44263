// Routing for our HTTP server: a table of paths with `{name}` segments and
// their methods, groups whose routes share a layer, a fallback, layers
// around the whole, and the request readers (JSON body, query string) that
// answer a refused request before any handler runs.
//
// Matching: the path (without its query) is compared segment by segment, with
// no trailing-slash tolerance and no redirect; `{name}` matches exactly one
// non-empty segment (percent-decoded); a literal segment wins over `{name}`.
// A matched path whose route lacks the method answers 405 with an Allow
// header and an empty body; a route with GET also answers HEAD. Every other
// path goes to the fallback.
//
// Framework refusals are short plain-text sentences: 400 (not JSON, a bad
// query), 413 (body over the limit), 415 (no JSON content type), 422 (JSON of
// the wrong shape or with a repeated member).
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/verb.hpp>

#include "http/server.h"
#include "types/json.h"

namespace http {

using Verb = boost::beast::http::verb;

// A request on its way through the layers to its handler.
struct Routed {
  Incoming in;
  // The `{name}` segments of the matched route, decoded.
  std::vector<std::pair<std::string, std::string>> params = {};
  // Set by a layer for the handlers behind it (the calling device).
  std::any attached = {};

  // The path of the target, without its query ("/" when empty).
  std::string_view path() const;
  // The `{name}` segment, or empty.
  std::string_view param(std::string_view name) const;
};

using RouteHandler = std::function<void(Routed, Respond)>;
// A layer gets the request and the rest of the chain; it answers itself or
// passes a (possibly changed) request on, and may change the answer.
using Next = std::function<void(Routed, Respond)>;
using Layer = std::function<void(Routed, Respond, const Next&)>;

class Routes {
public:
  // One path with its handlers by method; a path is added once.
  Routes& add(std::string path, std::vector<std::pair<Verb, RouteHandler>> methods);
  // Wraps every route added so far as a whole: the layer runs before the
  // method is compared.
  Routes& wrap_each(Layer layer);
  // Adds the routes of `group` under `prefix` ("/api"); the group's
  // fallback, if any, is not used.
  Routes& mount(std::string_view prefix, Routes group);
  Routes& fallback(RouteHandler handler);
  // Around everything, routing included; the first added is innermost.
  Routes& layer(Layer layer);

  // The complete handler for `Router`.
  IncomingHandler build() &&;

private:
  struct Route {
    std::vector<std::string> segments; // "{id}" marks a parameter
    std::vector<std::pair<Verb, RouteHandler>> methods;
    std::vector<Layer> wraps; // outermost last
  };
  std::vector<Route> routes_;
  RouteHandler fallback_;
  std::vector<Layer> layers_;
};

// A response whose body is `body`, with Content-Type and Content-Length.
Response text_response(unsigned status, std::string_view content_type, std::string body);
// A plain-text framework refusal.
Response refusal(unsigned status, std::string_view sentence);

// Reads the body as JSON for `read<T>` (see the refusals above).
std::expected<types::Json, Response> json_value(const Routed& routed);
template <class T> std::expected<T, Response> json_body(const Routed& routed) {
  auto value = json_value(routed);
  if (!value) return std::unexpected(std::move(value.error()));
  auto record = types::read<T>(*value);
  if (!record)
    return std::unexpected(
        refusal(422, "The request body does not have the expected form: " + record.error()));
  return std::move(*record);
}

// The query string's pairs, decoded ('+' as a space, percent-escapes); an
// escape that does not decode is a 400, and so is a name read below that is
// given twice. Other names are ignored.
class Query {
public:
  static std::expected<Query, Response> of(const Routed& routed);
  // An unsigned decimal integer; anything else (the empty text too) is a 400.
  std::expected<std::optional<std::uint64_t>, Response> opt_u64(std::string_view name) const;
  // "true" or "false"; anything else is a 400.
  std::expected<std::optional<bool>, Response> opt_bool(std::string_view name) const;
  // Any text.
  std::expected<std::optional<std::string>, Response> opt_text(std::string_view name) const;
  // Any text; a missing name is a 400.
  std::expected<std::string, Response> text(std::string_view name) const;

private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Percent-decoding; nothing when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space = false);

} // namespace http
