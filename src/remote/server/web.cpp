/*
 * Turns a request path into one asset and its headers. static_files vets the path, asks the lookup
 * in ctx for the file, and falls back to index.html for names that look like pages. For HTML it
 * then scans the very bytes it will send, so that the policy's hashes fit the inline code in them.
 * read_webroot is a disk lookup with the same result shape.
 */
#include "remote/server/web.h"

#include <fmt/format.h>

#include <openssl/sha.h>

#include <filesystem>
#include <iterator>

#include "bounded/bounded.h"
#include "platform/updater.h"
#include "remote/server/error.h"
#include "text/text.h"

namespace remote::server {
namespace {

namespace fs = std::filesystem;

// The one further inline style attribute value that the web app may set,
// PHONE_STYLE_ATTRIBUTE of frontend/src/remote/policy.ts: the pages set
// none, so it is the empty value's hash.
constexpr std::string_view kFixedStyleSource =
    "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='";

// Hashes the exact bytes, whitespace included, since the browser does the same; the raw digest is
// base64 encoded and put in the single quotes that a policy source needs.
std::string source_hash(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return fmt::format("'sha256-{}'", platform::updater::base64_encode(std::span(digest)));
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ' ';
    out += item;
  }
  return out;
}

// Judges the path as the file system library splits it. "a/../b" fails on its middle part, "a/" on
// the empty part after the slash, and "/a" on its root.
bool plain_components(std::string_view path) {
  const fs::path p(path);
  if (p.empty() || p.has_root_path()) return false;
  for (const auto& part : p)
    if (part.empty() || part == "." || part == ".." || part.string().find('/') != std::string::npos)
      return false;
  return true;
}

// Checks one piece of the request path against a short list of characters. "%" is not among them,
// so a name that arrives still escaped, like "%2e%2e", is refused and not decoded.
bool safe_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  for (char c : segment) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

http::Response empty(unsigned status) {
  return http::Response{.status = status, .headers = {{"content-length", "0"}}};
}

} // namespace

// Scans text and does not parse HTML, so it expects lowercase tags and plain closing tags. In
// "<script>a()</script>", gt is 7 and end is 11, so the body is the 3 bytes from 8: "a()".
std::vector<std::string> csp_hashes(std::string_view html, std::string_view tag) {
  std::vector<std::string> hashes;
  const std::string open = fmt::format("<{}", tag);
  const std::string close = fmt::format("</{}>", tag);
  std::size_t at = 0;
  while (true) {
    const std::size_t mark = html.find(open, at);
    if (mark == std::string_view::npos) break;
    const std::size_t after = mark + open.size();
    const char next = after < html.size() ? html[after] : '\0';
    // The tag name must end here; otherwise "<styled>" would be taken for "<style>". The scan goes
    // on after the false match.
    if (!(next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r' ||
          next == '\f')) {
      at = after;
      continue;
    }
    const std::size_t gt = html.find('>', after);
    if (gt == std::string_view::npos) break;
    const std::size_t end = html.find(close, gt + 1);
    if (end == std::string_view::npos) break;
    const std::string_view attributes = html.substr(after, gt - after);
    // A script loaded by address has no inline body to allow; 'self' in the policy covers the
    // app's own files.
    if (!(tag == "script" && attributes.find("src=") != std::string_view::npos))
      hashes.push_back(source_hash(html.substr(gt + 1, end - gt - 1)));
    // Continues behind the closing tag, so that text inside a body which looks like a tag is not
    // counted as an element.
    at = end + close.size();
  }
  return hashes;
}

// Collects three groups of hashes: script bodies, style bodies and style attribute values.
// Attributes are found only when written with a space before and double quotes around the value.
std::string content_security_policy(std::string_view html) {
  std::vector<std::string> attributes;
  constexpr std::string_view kMark = " style=\"";
  for (std::size_t at = html.find(kMark); at != std::string_view::npos; at = html.find(kMark, at)) {
    const std::size_t start = at + kMark.size();
    const std::size_t quote = html.find('"', start);
    if (quote == std::string_view::npos) break;
    attributes.push_back(source_hash(html.substr(start, quote - start)));
    at = quote + 1;
  }
  // Added for every page, so the attribute list is never empty.
  attributes.emplace_back(kFixedStyleSource);
  // Browsers apply hashes to style attributes only together with 'unsafe-hashes', so that keyword
  // is confined to style-src-attr.
  return fmt::format("default-src 'self'; script-src 'self' {}; style-src 'self' {}; {}; img-src "
                     "'self' data: blob:; connect-src 'self'; object-src 'none'; "
                     "frame-ancestors 'none'; base-uri 'none'",
                     join(csp_hashes(html, "script")), join(csp_hashes(html, "style")),
                     fmt::format("style-src-attr 'unsafe-hashes' {}", join(attributes)));
}

// The comparison is case sensitive, so "a.PNG" gets the general binary type. A path without a dot
// is compared as a whole.
std::string_view webroot_type(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"map", "application/json"},
      {"json", "application/json"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"txt", "text/plain; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"wasm", "application/wasm"},
      {"woff2", "font/woff2"},
      {"webmanifest", "application/manifest+json"},
  };
  for (const auto& t : kTypes)
    if (t.ext == ext) return t.type;
  return "application/octet-stream";
}

// The asset keeps the path it was found under; static_files compares that with the requested name.
std::optional<Asset> read_webroot(const std::string& root, std::string_view path) {
  if (!plain_components(path)) return std::nullopt;
  auto bytes = bounded::read(fs::path(root) / fs::path(path), {.cap = bounded::kImage});
  if (!bytes) return std::nullopt;
  return Asset{std::move(*bytes), std::string(webroot_type(path)), std::string(path)};
}

http::Response static_files(const Ctx& ctx, const http::Routed& routed) {
  const std::string_view path = routed.path();
  // Comes before the method check, so that an unknown endpoint gets the JSON error for any method.
  if (path == "/api" || path.starts_with("/api/"))
    return error_response(ApiError::make(404, "No such endpoint."));
  const auto method = routed.in.request.method();
  if (method != http::Verb::get && method != http::Verb::head) return empty(405);

  std::string relative(text::ascii_trim_start(path, "/"));
  if (relative.empty()) relative = "index.html";
  // Source maps are withheld even when the lookup has them.
  if (relative.ends_with(".map")) return empty(404);
  std::size_t start = 0;
  while (true) {
    // Every piece between slashes is checked, the last one included: "a//b" and "a/" both contain
    // an empty piece and end in a 404.
    const auto slash = relative.find('/', start);
    if (!safe_segment(std::string_view(relative).substr(
            start, slash == std::string::npos ? std::string::npos : slash - start)))
      return empty(404);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (!plain_components(relative)) return empty(404);
  const std::string last = relative.substr(relative.rfind('/') + 1);

  std::string served = relative;
  auto found = ctx.assets(relative);
  // A hashed name is the file itself or nothing: never a page cached a year.
  const bool immutable = relative.starts_with("_app/immutable/");
  if (immutable && (!found || found->found != relative)) return empty(404);
  if (!found) {
    // A dot marks the name of a file, so a missing "logo.png" is a 404, while "runs/42" gets
    // index.html and is left to the app's own routing.
    if (last.find('.') != std::string::npos) return empty(404);
    found = ctx.assets("index.html");
    if (!found) return empty(404);
    served = "index.html";
  }
  auto& bytes = found->bytes;
  std::string content_type = served.ends_with(".webmanifest")
                                 ? std::string("application/manifest+json")
                                 : found->content_type;
  http::Response response{.status = 200};
  response.headers.emplace_back("content-type", std::move(content_type));
  // The policy goes on every answer whose bytes are index.html, whatever the
  // name served: the lookup's last resort answers it for page paths too.
  const bool html = served.ends_with(".html") || found->found.ends_with(".html");
  if (html)
    response.headers.emplace_back("content-security-policy",
                                  content_security_policy(text::valid_utf8(bytes)));
  // HTML is always revalidated, even under the immutable folder, since it names the hashed files
  // of the current build.
  response.headers.emplace_back(
      "cache-control", immutable && !html ? "public, max-age=31536000, immutable" : "no-cache");
  // The size must be read before the bytes are moved into the body.
  response.headers.emplace_back("content-length", std::to_string(bytes.size()));
  response.body = std::move(bytes);
  return response;
}

} // namespace remote::server
