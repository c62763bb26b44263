/*
 * Looks up hosts through libcurl, and separately runs a byte-driven state machine that turns text
 * into a Url, with href turning it back into text. parse_url strips control bytes and starts a
 * Parser, whose run passes one byte at a time to step, which calls the handler for the current
 * state. Handlers share the position p, the text collected in buffer and the growing url, and
 * choose the next state themselves. A handler that meets a byte meant for its successor steps p
 * back, so that the byte is read twice. Host text goes through parse_host before it is stored.
 */
#include "net/url.h"

#include "net/url_chars.h"
#include "net/url_host.h"

#include <algorithm>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "text/text.h"

namespace net {

std::optional<std::string> url_host(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return std::nullopt;
  // curl_url_set needs a terminated C string, which a string_view does not promise, hence the
  // copy.
  const std::string text(url);
  // The flag admits schemes libcurl cannot transfer. No default scheme is requested, so a bare
  // "example.com/x" fails here.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return std::nullopt;
  // curl_url_get hands over an allocated string, so it is copied before curl_free releases it.
  std::string out(host);
  curl_free(host);
  if (out.empty()) return std::nullopt;
  return text::ascii_lower(out);
}

bool host_within(std::string_view url, std::string_view domain) {
  auto host = url_host(url);
  // Every host ends with the empty string, so without this test a host with a trailing dot would
  // count as within an empty domain.
  if (!host || domain.empty()) return false;
  const std::string d = text::ascii_lower(domain);
  if (*host == d) return true;
  return host->size() > d.size() && host->ends_with(d) &&
         (*host)[host->size() - d.size() - 1] == '.';
}

} // namespace net

// The WHATWG basic URL parser, state by state, over the input's UTF-8 bytes.
namespace net {
namespace {

using namespace whatwg;

// step's switch has no default, so a new value needs a case there, or its bytes would be consumed
// without effect.
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// The comparison is exact, so the scheme must already be lower case, as Parser::scheme makes it.
bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Raw input may write a drive as "C|", but path() stores it as "C:". Stored segments are therefore
// tested with normalized_only set, and fresh input without it.
bool windows_letter(std::string_view s, bool normalized_only) {
  if (s.size() != 2 || !alpha(static_cast<unsigned char>(s[0]))) return false;
  return s[1] == ':' || (!normalized_only && s[1] == '|');
}
// The letter pair must be a whole segment: "C:/x" and "C|" match, "C:x" does not.
bool starts_with_windows_letter(std::string_view rest) {
  if (rest.size() < 2 || !windows_letter(rest.substr(0, 2), false)) return false;
  if (rest.size() == 2) return true;
  const char c = rest[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// path_set leaves '%' alone, so an escaped dot in the input reaches this test still spelled "%2e".
bool single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}
bool double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  const std::string lowered = text::ascii_lower(s);
  return lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

void shorten(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && windows_letter(url.path[0], true)) return;
  if (!url.path.empty()) url.path.pop_back();
}

} // namespace

bool Url::special() const {
  return special_scheme(scheme);
}

std::string Url::hostname() const {
  if (!host) return {};
  if (host->size() >= 2 && host->front() == '[') return host->substr(1, host->size() - 2);
  return *host;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    // A password without a username still needs the separator, giving ":pw@".
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += fmt::format(":{}", *port);
  }
  if (opaque) {
    out += opaque_path;
  } else {
    // Without a host, the path {"", "x"} would print as "//x" and be read back as host x. The "/."
    // prefix gives "web:/.//x", whose dot segment disappears when parsed again.
    if (!host && path.size() > 1 && path[0].empty()) out += "/.";
    for (const auto& segment : path)
      out += "/" + segment;
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

namespace {

// U+0000 to U+0020.
constexpr std::string_view kC0ControlOrSpace{
    "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10\x11\x12\x13\x14\x15\x16"
    "\x17\x18\x19\x1A\x1B\x1C\x1D\x1E\x1F\x20",
    0x21};

// Leading and trailing C0 controls and spaces go, then every tab and line feed.
std::string strip_controls(std::string_view raw) {
  raw = text::ascii_trim(raw, kC0ControlOrSpace);
  std::string input;
  // Carriage returns go too. Since these bytes are dropped wherever they stand, no state handler
  // has to deal with them.
  for (const char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  return input;
}

using Step = std::expected<void, std::string>;

// One run of the state machine. Each state reads the byte at `p` (-1 past
// the end); one that steps `p` back has the next state read it again.
struct Parser {
  std::string input;
  // Borrowed, null when there is no base. It must stay alive until run returns, and the handlers
  // copy what they take from it.
  const Url* base = nullptr;
  Url url;
  State state = State::SchemeStart;
  // Text of the piece being read. Handlers clear it when they finish a piece, except that
  // file_host leaves a drive letter in it for path.
  std::string buffer;
  bool at_seen = false, inside_brackets = false, password_seen = false;
  std::size_t p = 0;

  std::expected<Url, std::string> run();
  Step step(int c);

  // The input after the byte being read.
  std::string_view remaining() const {
    // Past the end the result is empty, so handlers can look ahead without a bounds check.
    return p < input.size() ? std::string_view(input).substr(p + 1) : std::string_view();
  }
  // At a byte that ends the authority, a host or a port.
  bool authority_end(int c) const {
    // The backslash test depends on url.scheme, which must be set before any authority is read.
    return c == -1 || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\');
  }
  void to_query() {
    // Sets an empty value instead of none, which records the '?' and also discards a query
    // inherited from the base.
    url.query = "";
    state = State::Query;
  }
  void to_fragment() {
    url.fragment = "";
    state = State::Fragment;
  }
  void take_authority() {
    // Needs a base. The two callers, relative and relative_slash, run in states that are entered
    // when one exists.
    url.username = base->username;
    url.password = base->password;
    url.host = base->host;
    url.port = base->port;
  }

  void scheme_start(int c);
  void scheme(int c);
  Step no_scheme(int c);
  void special_relative_or_authority(int c);
  void path_or_authority(int c);
  void relative(int c);
  void relative_slash(int c);
  void special_authority_slashes(int c);
  void special_authority_ignore_slashes(int c);
  Step authority(int c);
  Step host(int c);
  Step take_host(State next);
  Step port(int c);
  void file(int c);
  void file_slash(int c);
  Step file_host(int c);
  void path_start(int c);
  void path(int c);
  void opaque_path(int c);
  void query(int c);
  void fragment(int c);
};

std::expected<Url, std::string> Parser::run() {
  for (p = 0;;) {
    // The cast keeps bytes above 0x7F positive. A plain signed char of 0xFF would equal -1 and
    // look like the end of input.
    const int c = p < input.size() ? static_cast<unsigned char>(input[p]) : -1; // -1: EOF
    if (auto done = step(c); !done) return std::unexpected(std::move(done.error()));
    // After a state ran at the end of input the parse is over, unless it
    // stepped back to look at the end again.
    if (p == input.size()) break;
    // A handler that stepped back from index 0 left p at the largest size_t, and this increment
    // wraps it to 0 again. At the end of input, stepping back likewise makes the next state see -1
    // once more.
    ++p;
  }
  return std::move(url);
}

Step Parser::step(int c) {
  switch (state) {
  case State::SchemeStart:
    scheme_start(c);
    break;
  case State::Scheme:
    scheme(c);
    break;
  case State::NoScheme:
    return no_scheme(c);
  case State::SpecialRelativeOrAuthority:
    special_relative_or_authority(c);
    break;
  case State::PathOrAuthority:
    path_or_authority(c);
    break;
  case State::Relative:
    relative(c);
    break;
  case State::RelativeSlash:
    relative_slash(c);
    break;
  case State::SpecialAuthoritySlashes:
    special_authority_slashes(c);
    break;
  case State::SpecialAuthorityIgnoreSlashes:
    special_authority_ignore_slashes(c);
    break;
  case State::Authority:
    return authority(c);
  case State::Host:
    return host(c);
  case State::Port:
    return port(c);
  case State::File:
    file(c);
    break;
  case State::FileSlash:
    file_slash(c);
    break;
  case State::FileHost:
    return file_host(c);
  case State::PathStart:
    path_start(c);
    break;
  case State::Path:
    path(c);
    break;
  case State::OpaquePath:
    opaque_path(c);
    break;
  case State::Query:
    query(c);
    break;
  case State::Fragment:
    fragment(c);
    break;
  }
  // Handlers that cannot fail return void and arrive here as success.
  return {};
}

void Parser::scheme_start(int c) {
  if (c != -1 && alpha(static_cast<unsigned char>(c))) {
    buffer += text::ascii_lower(static_cast<char>(c));
    state = State::Scheme;
  } else {
    state = State::NoScheme;
    --p;
  }
}

void Parser::scheme(int c) {
  if (c != -1 && (alpha(static_cast<unsigned char>(c)) || digit(static_cast<unsigned char>(c)) ||
                  c == '+' || c == '-' || c == '.')) {
    buffer += text::ascii_lower(static_cast<char>(c));
  } else if (c == ':') {
    url.scheme = std::move(buffer);
    // A moved-from string has unspecified contents, so it is cleared before the next state appends
    // to it.
    buffer.clear();
    if (url.scheme == "file") {
      state = State::File;
    } else if (url.special() && base && base->scheme == url.scheme) {
      // With an http base, "http:x" is a reference relative to that base. Without one it goes the
      // other way and x becomes the host.
      state = State::SpecialRelativeOrAuthority;
    } else if (url.special()) {
      state = State::SpecialAuthoritySlashes;
    } else if (remaining().starts_with('/')) {
      state = State::PathOrAuthority;
      ++p;
    } else {
      url.opaque = true;
      state = State::OpaquePath;
    }
  } else {
    // No colon followed, so the letters belonged to a relative reference. For "img/a.png" the
    // whole input is read again from 'i'; stepping back one byte would lose "img".
    buffer.clear();
    state = State::NoScheme;
    p = static_cast<std::size_t>(-1); // start over
  }
}

Step Parser::no_scheme(int c) {
  // A base with an opaque path has no segments to resolve against, so the one reference it accepts
  // is a fragment. Even an empty reference fails.
  if (!base || (base->opaque && c != '#'))
    return std::unexpected(std::string("relative URL without a base"));
  if (base->opaque && c == '#') {
    url.scheme = base->scheme;
    url.opaque = true;
    url.opaque_path = base->opaque_path;
    url.query = base->query;
    to_fragment();
  } else if (base->scheme != "file") {
    state = State::Relative;
    --p;
  } else {
    state = State::File;
    --p;
  }
  return {};
}

void Parser::special_relative_or_authority(int c) {
  if (c == '/' && remaining().starts_with('/')) {
    state = State::SpecialAuthorityIgnoreSlashes;
    ++p;
  } else {
    state = State::Relative;
    --p;
  }
}

void Parser::path_or_authority(int c) {
  if (c == '/') {
    state = State::Authority;
  } else {
    state = State::Path;
    --p;
  }
}

void Parser::relative(int c) {
  // Must come before the tests below, because special() reads the scheme.
  url.scheme = base->scheme;
  if (c == '/') {
    state = State::RelativeSlash;
  } else if (url.special() && c == '\\') {
    state = State::RelativeSlash;
  } else {
    // Everything is inherited first, then undone as needed. An empty reference keeps path and
    // query, and "?q" replaces the query. The base's fragment is not carried over.
    take_authority();
    url.path = base->path;
    url.query = base->query;
    if (c == '?') {
      to_query();
    } else if (c == '#') {
      to_fragment();
    } else if (c != -1) {
      url.query.reset();
      // Drops the base's last segment: "c" against "/a/b" leaves {"a"}, and path() then appends
      // "c" for "/a/c".
      shorten(url);
      state = State::Path;
      --p;
    }
  }
}

void Parser::relative_slash(int c) {
  if (url.special() && (c == '/' || c == '\\')) {
    state = State::SpecialAuthorityIgnoreSlashes;
  } else if (c == '/') {
    state = State::Authority;
  } else {
    // For "/x" the authority is inherited, but url.path is still empty, so the new path replaces
    // the base's entirely.
    take_authority();
    state = State::Path;
    --p;
  }
}

void Parser::special_authority_slashes(int c) {
  if (c == '/' && remaining().starts_with('/')) {
    state = State::SpecialAuthorityIgnoreSlashes;
    ++p;
  } else {
    // Missing slashes are tolerated. The state is the same as above, but the current byte is read
    // again because it may start the host.
    state = State::SpecialAuthorityIgnoreSlashes;
    --p;
  }
}

void Parser::special_authority_ignore_slashes(int c) {
  if (c != '/' && c != '\\') {
    state = State::Authority;
    --p;
  }
}

Step Parser::authority(int c) {
  if (c == '@') {
    // An earlier '@' turned out to belong to the credentials and is put back escaped. In "a@b@h"
    // the username grows from "a" to "a%40b"; encode leaves the '%' alone.
    if (at_seen) buffer = "%40" + buffer;
    at_seen = true;
    for (const char ch : buffer) {
      // The first colon splits name from password. Later ones are data, so "u:p:q" gives the
      // password "p%3Aq". The flag outlives this call, so a further '@' continues the password.
      if (ch == ':' && !password_seen) {
        password_seen = true;
        continue;
      }
      encode(password_seen ? url.password : url.username, static_cast<unsigned char>(ch),
             userinfo_set);
    }
    buffer.clear();
  } else if (authority_end(c)) {
    if (at_seen && buffer.empty())
      return std::unexpected(std::string("credentials without a host"));
    p -= buffer.size() + 1;
    buffer.clear();
    state = State::Host;
  } else {
    buffer += static_cast<char>(c);
  }
  return {};
}

// The buffered host, parsed, then `next`.
Step Parser::take_host(State next) {
  auto parsed = parse_host(buffer, url.special());
  if (!parsed) return std::unexpected(parsed.error());
  url.host = std::move(*parsed);
  buffer.clear();
  state = next;
  return {};
}

Step Parser::host(int c) {
  // Colons inside brackets belong to an IPv6 address, so in "[::1]:80" just the last one starts
  // the port.
  if (c == ':' && !inside_brackets) {
    if (buffer.empty()) return std::unexpected(std::string("missing host"));
    return take_host(State::Port);
  } else if (authority_end(c)) {
    --p;
    if (url.special() && buffer.empty()) return std::unexpected(std::string("missing host"));
    return take_host(State::PathStart);
  } else {
    if (c == '[') inside_brackets = true;
    if (c == ']') inside_brackets = false;
    buffer += static_cast<char>(c);
  }
  return {};
}

Step Parser::port(int c) {
  if (c != -1 && digit(static_cast<unsigned char>(c))) {
    buffer += static_cast<char>(c);
  } else if (authority_end(c)) {
    if (!buffer.empty()) {
      unsigned long value = 0;
      // Clamping keeps a long run of digits from overflowing while leaving it above 65535. Leading
      // zeros are harmless: "00080" is 80.
      for (const char d : buffer)
        value = std::min<unsigned long>(value * 10 + (d - '0'), 1'000'000);
      if (value > 65535) return std::unexpected(std::string("port out of range"));
      if (default_port(url.scheme) == value)
        url.port.reset();
      else
        url.port = static_cast<std::uint16_t>(value);
      buffer.clear();
    }
    state = State::PathStart;
    --p;
  } else {
    return std::unexpected(std::string("invalid port"));
  }
  return {};
}

void Parser::file(int c) {
  url.scheme = "file";
  url.host = "";
  if (c == '/' || c == '\\') {
    state = State::FileSlash;
  } else if (base && base->scheme == "file") {
    url.host = base->host;
    url.path = base->path;
    url.query = base->query;
    if (c == '?') {
      to_query();
    } else if (c == '#') {
      to_fragment();
    } else if (c != -1) {
      url.query.reset();
      if (!starts_with_windows_letter(std::string_view(input).substr(p)))
        shorten(url);
      else
        url.path.clear();
      state = State::Path;
      --p;
    }
  } else {
    state = State::Path;
    --p;
  }
}

void Parser::file_slash(int c) {
  if (c == '/' || c == '\\') {
    state = State::FileHost;
  } else {
    if (base && base->scheme == "file") {
      url.host = base->host;
      if (!starts_with_windows_letter(std::string_view(input).substr(p)) && !base->path.empty() &&
          windows_letter(base->path[0], true))
        url.path.push_back(base->path[0]);
    }
    state = State::Path;
    --p;
  }
}

Step Parser::file_host(int c) {
  if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
    --p;
    if (windows_letter(buffer, false)) {
      state = State::Path;
    } else if (buffer.empty()) {
      url.host = "";
      state = State::PathStart;
    } else {
      auto parsed = parse_host(buffer, true);
      if (!parsed) return std::unexpected(parsed.error());
      url.host = *parsed == "localhost" ? std::string() : std::move(*parsed);
      buffer.clear();
      state = State::PathStart;
    }
  } else {
    buffer += static_cast<char>(c);
  }
  return {};
}

void Parser::path_start(int c) {
  if (url.special()) {
    state = State::Path;
    if (c != '/' && c != '\\') --p;
  } else if (c == '?') {
    to_query();
  } else if (c == '#') {
    to_fragment();
  } else if (c != -1) {
    state = State::Path;
    if (c != '/') --p;
  }
}

void Parser::path(int c) {
  if (c == -1 || c == '/' || (url.special() && c == '\\') || c == '?' || c == '#') {
    const bool slash = c == '/' || (url.special() && c == '\\');
    if (double_dot(buffer)) {
      shorten(url);
      // A final ".." leaves a trailing slash: "/a/b/.." becomes {"a", ""}, printed as "/a/". When
      // a slash follows, the next segment fills that place.
      if (!slash) url.path.emplace_back();
    } else if (single_dot(buffer) && !slash) {
      url.path.emplace_back();
    } else if (!single_dot(buffer)) {
      // Applies to the first segment of a file path, where "C|" is stored as "C:" so that shorten
      // recognises the drive.
      if (url.scheme == "file" && url.path.empty() && windows_letter(buffer, false))
        buffer[1] = ':';
      url.path.push_back(buffer);
    }
    buffer.clear();
    if (c == '?') {
      to_query();
    } else if (c == '#') {
      to_fragment();
    }
  } else {
    encode(buffer, static_cast<unsigned char>(c), path_set);
  }
}

void Parser::opaque_path(int c) {
  if (c == '?') {
    to_query();
  } else if (c == '#') {
    to_fragment();
  } else if (c != -1) {
    // Just controls and non-ASCII bytes are escaped here; spaces and quotes stay as written.
    encode(url.opaque_path, static_cast<unsigned char>(c), c0_set);
  }
}

void Parser::query(int c) {
  if (c == '#' || c == -1) {
    // The bytes are kept raw until the query ends, then encoded with the scheme's set: "a'b"
    // becomes "a%27b" for http and is unchanged for other schemes that are not special. Query is
    // entered through to_query, so the optional holds a value.
    for (const char ch : buffer)
      encode(*url.query, static_cast<unsigned char>(ch),
             url.special() ? special_query_set : query_set);
    buffer.clear();
    if (c == '#') {
      to_fragment();
    }
  } else {
    buffer += static_cast<char>(c);
  }
}

void Parser::fragment(int c) {
  if (c != -1) encode(*url.fragment, static_cast<unsigned char>(c), fragment_set);
}

} // namespace

std::expected<Url, std::string> parse_url(std::string_view raw, const Url* base) {
  // Each parse needs a new Parser, since run does not reset the flags, buffer or url of an earlier
  // one.
  Parser parser{.input = strip_controls(raw), .base = base};
  return parser.run();
}

} // namespace net
