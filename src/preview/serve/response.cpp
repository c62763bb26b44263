/*
 * Builds the parts of a preview server's HTTP answers. base sets the headers and leaves the body
 * to its caller, and fail completes it for errors. mime supplies a content type that base accepts,
 * and parse_range turns a Range header into inclusive offsets that lie within the file. auto_index
 * makes an HTML page from list_sorted, passing the names through esc. No state is kept, so the
 * calls need no particular order.
 */
#include "preview/serve/response.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "preview/listing.h"
#include "text/text.h"

namespace preview::serve {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Made unsigned first, because where char is signed, bytes from 0x80 up would be negative and
    // count as control characters.
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

// ASCII digits only, fitting 64 bits.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Catches overflow: 18446744073709551616, one more than 64 bits hold, gives nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct MimeRow {
  std::string_view ext, type;
};
// Extensions are lower case and without the dot, as mime looks them up; a row written otherwise
// would not match.
constexpr MimeRow kTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"cjs", "text/javascript; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"map", "application/json; charset=utf-8"},
    {"webmanifest", "application/json; charset=utf-8"},
    {"md", "text/plain; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"csv", "text/plain; charset=utf-8"},
    {"xml", "application/xml; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"wasm", "application/wasm"},
    {"gltf", "model/gltf+json"},
    {"glb", "model/gltf-binary"},
};

// Replaces every `from` by `to`, left to right.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // Continues after the inserted text; otherwise replacing "%" by "%25" would find its own output
  // and never end. `from` must not be empty for the same reason.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

} // namespace

http::Response base(unsigned status, std::string_view content_type, std::uint64_t length) {
  // A line break in the value could end the header early and start another one, so a type with
  // control characters is replaced as a whole.
  if (!valid_header_value(content_type)) content_type = kOctetStream;
  http::Response response{.status = status};
  auto& h = response.headers;
  h.reserve(7);
  h.emplace_back("Content-Type", content_type);
  h.emplace_back("Content-Length", std::to_string(length));
  h.emplace_back("Cache-Control", "no-store");
  h.emplace_back("X-Content-Type-Options", "nosniff");
  h.emplace_back("Referrer-Policy", "no-referrer");
  h.emplace_back("Accept-Ranges", "bytes");
  // Tests the type after the replacement above, so the policy matches the Content-Type that is
  // sent.
  if (content_type.starts_with("text/html"))
    h.emplace_back("Content-Security-Policy", "connect-src 'self'");
  return response;
}

http::Response fail(unsigned status, bool head) {
  const std::string_view phrase = http::reason(status).value_or("error");
  http::Response response = base(status, "text/plain; charset=utf-8", phrase.size());
  // Content-Length above still gives the phrase's length for a HEAD request, as the matching GET
  // would.
  if (!head) response.body = std::string(phrase);
  return response;
}

std::string_view mime(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  // A name whose only dot comes first, such as ".html", has no extension. Otherwise the last dot
  // counts: "Photo.min.JPG" is looked up as "jpg".
  if (dot == std::string::npos || dot == 0 || name == "..") return kOctetStream;
  const std::string ext = text::ascii_lower(name.substr(dot + 1));
  if (ext.empty() || !text::is_utf8(ext)) return kOctetStream;
  for (const auto& row : kTypes)
    if (row.ext == ext) return row.type;
  return kOctetStream;
}

RangeResult parse_range(std::optional<std::string_view> header, std::uint64_t size) {
  if (!header) return std::monostate{};
  std::string_view text = text::ascii_trim(*header);
  // Another unit, or several ranges further down, counts as no range, so the whole file is the
  // answer rather than an error.
  if (!text.starts_with("bytes=")) return std::monostate{};
  text.remove_prefix(6);
  if (text.find(',') != std::string_view::npos) return std::monostate{};
  text = text::ascii_trim(text);
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return Unsatisfiable{};
  const std::string_view first_text = text::ascii_trim(text.substr(0, dash));
  const std::string_view last_text = text::ascii_trim(text.substr(dash + 1));
  std::optional<std::uint64_t> first, last;
  // An empty side is allowed and leaves its value unset; text that is not a number makes the range
  // unsatisfiable.
  if (!first_text.empty() && !(first = number(first_text))) return Unsatisfiable{};
  if (!last_text.empty() && !(last = number(last_text))) return Unsatisfiable{};
  if (first && last) {
    // For 1000 bytes, "900-2000" gives 900 to 999. Requiring `first` below `size` also rules out
    // an empty file, for which `size - 1` would wrap around.
    if (*first < size && *last >= *first) return ByteRange{*first, std::min(*last, size - 1)};
    return Unsatisfiable{};
  }
  if (first) {
    if (*first < size) return ByteRange{*first, size - 1};
    return Unsatisfiable{};
  }
  if (last) {
    // A lone last number counts bytes from the end: of 1000 bytes, "-200" gives 800 to 999, and
    // "-5000" is cut to the whole file.
    if (size > 0 && *last > 0) return ByteRange{size - std::min(*last, size), size - 1};
    return Unsatisfiable{};
  }
  // Only "bytes=-", with neither number, gets here.
  return Unsatisfiable{};
}

std::string auto_index(const std::filesystem::path& folder) {
  std::vector<std::pair<std::string, bool>> items;
  for (const auto& entry : list_sorted(folder)) {
    std::string name = text::valid_utf8(entry.name);
    if (name.starts_with('.')) continue;
    // Only real folders are flagged; a link to a folder is listed like a file.
    items.emplace_back(std::move(name), entry.kind == EntryKind::Dir);
  }
  // Lossy names may now collide or reorder; sort again on the shown text.
  std::stable_sort(items.begin(), items.end());
  std::string page = "<!doctype html><meta charset=utf-8><title>Project files</title><body "
                     "style=\"font:14px monospace;padding:16px\"><h3>No index.html yet</h3><ul>";
  for (const auto& [name, folder_flag] : items) {
    std::string target = name;
    // "%" must go first, or the "%" of the later replacements would be escaped again. "#" and "?"
    // would otherwise start a fragment or a query: "a#b 1.html" becomes "a%23b%201.html".
    replace_all(target, "%", "%25");
    replace_all(target, "#", "%23");
    replace_all(target, "?", "%3F");
    replace_all(target, " ", "%20");
    // With the slash, relative links on the folder's own page resolve inside that folder.
    if (folder_flag) target += '/';
    page += "<li><a href=\"";
    page += esc(target);
    page += "\">";
    page += esc(name);
    if (folder_flag) page += '/';
    page += "</a></li>";
  }
  page += "</ul>";
  return page;
}

std::string esc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so an "&" that was just written is not escaped again. The single
  // quote passes unchanged, so attribute values must stand in double quotes, as auto_index writes
  // them.
  for (char c : text) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

} // namespace preview::serve
