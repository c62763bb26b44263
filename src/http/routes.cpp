/*
 * Turns a table of path patterns into one request handler, and reads JSON bodies and query strings
 * for the handlers. The table is filled first, then `build` consumes it. From then on a request
 * passes the outer layers, the path choice, the chosen route's wraps and the method choice before
 * its handler runs. The built table does not change afterwards, so requests share it without a
 * lock. The body and query readers return either a value or a ready refusal, which the caller has
 * to pass to `Respond` itself.
 */
#include "http/routes.h"

#include <fmt/format.h>

#include <boost/beast/http/field.hpp>

#include <charconv>

#include "text/text.h"

namespace http {
namespace {

namespace bhttp = boost::beast::http;

// The path must not be empty, and its first character is skipped unread as the leading "/". For
// "/a/b" the slash at 2 ends "a", and the rest from 3 is "b".
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  // "/" is one empty segment, "/a/" two: every "/" begins a segment.
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = path.find('/', start);
    segments.emplace_back(
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

bool is_param(std::string_view segment) {
  // A name needs at least one character, so "{}" is a literal segment.
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

std::string allow_list(const std::vector<std::pair<Verb, RouteHandler>>& methods) {
  std::string allow;
  auto append = [&](std::string_view name) {
    if (!allow.empty()) allow += ',';
    allow += name;
  };
  // An explicit HEAD is looked for first, so that it is not listed twice: GET and POST give
  // "GET,HEAD,POST", while GET and HEAD give "GET,HEAD".
  bool head = false;
  for (const auto& [verb, handler] : methods)
    head = head || verb == Verb::head;
  for (const auto& [verb, handler] : methods) {
    append(std::string_view(bhttp::to_string(verb)));
    // GET brings HEAD with it.
    if (verb == Verb::get && !head) append("HEAD");
  }
  return allow;
}

// Runs `layers` around `inner`, the last one outermost.
Next chain(std::vector<Layer> layers, Next inner) {
  // Each round moves the chain so far into the new closure as its `next`. With no layers, `inner`
  // comes back as it was.
  for (auto& layer : layers)
    inner = [layer = std::move(layer), next = std::move(inner)](Routed routed, Respond respond) {
      layer(std::move(routed), std::move(respond), next);
    };
  return inner;
}

bool json_content_type(std::string_view value) {
  // Parameters and letter case do not matter: "Application/JSON ; charset=utf-8" is compared as
  // "application/json". The suffix test below admits types such as "application/problem+json".
  auto semicolon = value.find(';');
  const std::string type =
      text::ascii_lower(text::ascii_trim_end(value.substr(0, semicolon), " \t"));
  if (type == "application/json") return true;
  return type.starts_with("application/") && type.ends_with("+json");
}

} // namespace

std::string_view Routed::path() const {
  // The result points into the request's target, so it must not be used after the request is moved
  // or changed.
  std::string_view target(in.request.target().data(), in.request.target().size());
  target = target.substr(0, target.find('?'));
  return target.empty() ? std::string_view("/") : target;
}

std::string_view Routed::param(std::string_view name) const {
  for (const auto& [key, value] : params)
    if (key == name) return value;
  return {};
}

Routes& Routes::add(std::string path, std::vector<std::pair<Verb, RouteHandler>> methods) {
  routes_.push_back({split_path(path), std::move(methods), {}});
  return *this;
}

Routes& Routes::wrap_each(Layer layer) {
  // Each route gets its own copy of the layer, outside the wraps it already has. Routes added or
  // mounted later are not wrapped, so the order of calls matters.
  for (auto& route : routes_)
    route.wraps.push_back(layer);
  return *this;
}

Routes& Routes::mount(std::string_view prefix, Routes group) {
  // Segments are joined, not text: "/" mounted under "/api" becomes "api" and an empty segment,
  // which matches "/api/" but not "/api". Wraps move along with their route; the group's own
  // `layers_` are left behind.
  const auto head = split_path(prefix);
  for (auto& route : group.routes_) {
    std::vector<std::string> segments = head;
    segments.insert(segments.end(), route.segments.begin(), route.segments.end());
    route.segments = std::move(segments);
    routes_.push_back(std::move(route));
  }
  return *this;
}

Routes& Routes::fallback(RouteHandler handler) {
  fallback_ = std::move(handler);
  return *this;
}

Routes& Routes::layer(Layer layer) {
  layers_.push_back(std::move(layer));
  return *this;
}

IncomingHandler Routes::build() && {
  struct Built {
    std::vector<std::string> segments;
    Next run; // the wraps, then the method choice
  };
  // Shared, because `std::function` copies its callable: copies of the handler then use one table.
  auto table = std::make_shared<std::vector<Built>>();
  for (auto& route : routes_) {
    auto methods = std::make_shared<const std::vector<std::pair<Verb, RouteHandler>>>(
        std::move(route.methods));
    Next choose = [methods](Routed routed, Respond respond) {
      Verb verb = routed.in.request.method();
      const RouteHandler* found = nullptr;
      // A HEAD request looks for HEAD first and for GET in the second pass. Only the local `verb`
      // changes, so a GET handler still sees HEAD in the request.
      for (int pass = 0; pass < 2 && !found; ++pass) {
        for (const auto& [method, handler] : *methods)
          if (method == verb) found = &handler;
        // HEAD is answered by GET when the route has no HEAD of its own.
        if (verb != Verb::head) break;
        verb = Verb::get;
      }
      if (!found) {
        Response response{.status = 405,
                          .headers = {{"allow", allow_list(*methods)}, {"content-length", "0"}}};
        return respond(std::move(response));
      }
      (*found)(std::move(routed), std::move(respond));
    };
    table->push_back({std::move(route.segments), chain(std::move(route.wraps), std::move(choose))});
  }
  RouteHandler fallback = fallback_ ? std::move(fallback_) : [](Routed, Respond respond) {
    respond(text_response(404, "text/plain; charset=utf-8", ""));
  };

  Next dispatch = [table, fallback = std::move(fallback)](Routed routed, Respond respond) {
    // The split comes before decoding, so "%2F" stays inside its segment and cannot add one.
    const auto segments = split_path(routed.path());
    const Built* best = nullptr;
    // Starts below zero so that a route made only of parameters, with 0 literals, can still be
    // chosen.
    int best_literals = -1;
    std::vector<std::pair<std::string, std::string>> best_params;
    for (const auto& route : *table) {
      if (route.segments.size() != segments.size()) continue;
      int literals = 0;
      bool match = true;
      std::vector<std::pair<std::string, std::string>> params;
      for (std::size_t i = 0; i < segments.size() && match; ++i) {
        const auto& want = route.segments[i];
        if (is_param(want)) {
          auto decoded = percent_decode(segments[i]);
          // A malformed escape only makes this route not match; the request may still reach
          // another route or the fallback.
          match = !segments[i].empty() && decoded.has_value();
          if (match) params.emplace_back(want.substr(1, want.size() - 2), std::move(*decoded));
        } else {
          // Literals are compared undecoded: "/%61" does not match "/a".
          match = want == segments[i];
          ++literals;
        }
      }
      // Literal segments win: the route with the most literals, and among
      // equals the earliest, that matches.
      if (match && literals > best_literals) {
        best = &route;
        best_literals = literals;
        best_params = std::move(params);
      }
    }
    if (!best) return fallback(std::move(routed), std::move(respond));
    routed.params = std::move(best_params);
    best->run(std::move(routed), std::move(respond));
  };
  // These layers run before the path is matched, so they see `params` empty, and they also
  // surround the fallback and the 405 answers.
  Next outer = chain(std::move(layers_), std::move(dispatch));
  return [outer = std::move(outer)](Incoming incoming, Respond respond) {
    outer(Routed{.in = std::move(incoming)}, std::move(respond));
  };
}

Response text_response(unsigned status, std::string_view content_type, std::string body) {
  Response response{.status = status};
  response.headers.emplace_back("content-type", std::string(content_type));
  // The size has to be read before `body` is moved from below.
  response.headers.emplace_back("content-length", std::to_string(body.size()));
  response.body = std::move(body);
  return response;
}

Response refusal(unsigned status, std::string_view sentence) {
  return text_response(status, "text/plain; charset=utf-8", std::string(sentence));
}

std::expected<types::Json, Response> json_value(const Routed& routed) {
  // Checked first because the server empties a body over its limit; parsing it would blame the
  // JSON instead.
  if (routed.in.body_too_large)
    return std::unexpected(refusal(413, "The request body is too large."));
  const auto& request = routed.in.request;
  auto type = request.find(bhttp::field::content_type);
  if (type == request.end() ||
      !json_content_type(std::string_view(type->value().data(), type->value().size())))
    return std::unexpected(
        refusal(415, "Expected a request with the content type application/json."));
  auto parsed = types::parse_strict_detailed(request.body());
  if (!parsed) {
    const auto& failure = parsed.error();
    return std::unexpected(
        failure.syntax
            ? refusal(400, "The request body is not valid JSON: " + failure.message)
            : refusal(422, "The request body does not have the expected form: " + failure.message));
  }
  return std::move(*parsed);
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%') {
      unsigned value = 0;
      // Both digits must be there: "%4" has size 2, and 0 + 2 >= 2 refuses it.
      if (i + 2 >= text.size()) return std::nullopt;
      auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
      // `from_chars` stops at the first character that is no hex digit, so "%4g" reads one digit
      // and is caught by the end check.
      if (ec != std::errc() || end != text.data() + i + 3) return std::nullopt;
      out += static_cast<char>(value);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::expected<Query, Response> Query::of(const Routed& routed) {
  Query query;
  std::string_view target(routed.in.request.target().data(), routed.in.request.target().size());
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return query;
  std::string_view rest = target.substr(mark + 1);
  while (!rest.empty()) {
    // Pairs are cut before decoding, so an escaped "&" or "=" stays data. "a=b=c&&d" gives "a"
    // with "b=c", skips the empty pair, and gives "d" with an empty value.
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto name = percent_decode(pair.substr(0, eq), true);
    auto value = percent_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!name || !value) return std::unexpected(refusal(400, "The query string is malformed."));
    query.pairs_.emplace_back(std::move(*name), std::move(*value));
  }
  return query;
}

namespace {
template <class T, class Parse>
std::expected<std::optional<T>, Response>
read_one(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view name,
         Parse parse) {
  // Stays empty only when the name is absent; a value that `parse` rejects is an error, not an
  // absence.
  std::optional<T> found;
  bool seen = false;
  for (const auto& [key, value] : pairs) {
    if (key != name) continue;
    if (seen)
      return std::unexpected(refusal(400, fmt::format("The query gives `{}` twice.", name)));
    seen = true;
    found = parse(value);
    if (!found)
      return std::unexpected(refusal(400, fmt::format("The query's `{}` is not valid.", name)));
  }
  return found;
}
} // namespace

std::expected<std::optional<std::uint64_t>, Response> Query::opt_u64(std::string_view name) const {
  return read_one<std::uint64_t>(
      pairs_, name, [](const std::string& text) -> std::optional<std::uint64_t> {
        std::uint64_t value = 0;
        // A value past 64 bits sets `ec`, and trailing text as in "12a" leaves `end` short; both
        // are refused.
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || ec != std::errc() || end != text.data() + text.size())
          return std::nullopt;
        return value;
      });
}

std::expected<std::optional<bool>, Response> Query::opt_bool(std::string_view name) const {
  return read_one<bool>(pairs_, name, [](const std::string& text) -> std::optional<bool> {
    if (text == "true") return true;
    if (text == "false") return false;
    return std::nullopt;
  });
}

std::expected<std::optional<std::string>, Response> Query::opt_text(std::string_view name) const {
  return read_one<std::string>(
      pairs_, name, [](const std::string& text) { return std::optional<std::string>(text); });
}

std::expected<std::string, Response> Query::text(std::string_view name) const {
  auto value = opt_text(name);
  if (!value) return std::unexpected(std::move(value.error()));
  // Only an absent name is refused here: "?q=" yields the empty text for `q`.
  if (!*value) return std::unexpected(refusal(400, fmt::format("The query lacks `{}`.", name)));
  return std::move(**value);
}

} // namespace http
