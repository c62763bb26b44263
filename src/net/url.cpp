#include "net/url.h"

#include <algorithm>
#include <array>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>
#include <unicode/uidna.h>

#include "text/text.h"

namespace net {
namespace {

// U+0000 to U+0020.
constexpr std::string_view kC0ControlOrSpace{
    "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10\x11\x12\x13\x14\x15\x16"
    "\x17\x18\x19\x1A\x1B\x1C\x1D\x1E\x1F\x20",
    0x21};

} // namespace

std::optional<std::string> url_host(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return std::nullopt;
  std::string out(host);
  curl_free(host);
  if (out.empty()) return std::nullopt;
  return text::ascii_lower(out);
}

bool host_within(std::string_view url, std::string_view domain) {
  auto host = url_host(url);
  if (!host || domain.empty()) return false;
  const std::string d = text::ascii_lower(domain);
  if (*host == d) return true;
  return host->size() > d.size() && host->ends_with(d) &&
         (*host)[host->size() - d.size() - 1] == '.';
}

} // namespace net

// The WHATWG basic URL parser, state by state, over the input's UTF-8 bytes:
// a byte above 0x7F falls in every percent-encode set, so encoding bytes
// one by one gives the Standard's result for UTF-8 input.
namespace net {
namespace {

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

bool alpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool hex(unsigned char c) {
  return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(unsigned char c) {
  if (digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

bool c0_set(unsigned char c) {
  return c < 0x20 || c > 0x7E;
}
bool fragment_set(unsigned char c) {
  return c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool query_set(unsigned char c) {
  return c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool special_query_set(unsigned char c) {
  return query_set(c) || c == '\'';
}
bool path_set(unsigned char c) {
  return query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool userinfo_set(unsigned char c) {
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= ']') || c == '|';
}

void encode(std::string& out, unsigned char c, bool (*in_set)(unsigned char)) {
  if (!in_set(c)) {
    out += static_cast<char>(c);
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%' && i + 2 < text.size() && hex(static_cast<unsigned char>(text[i + 1])) &&
        hex(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(text[i + 2])));
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

bool forbidden_host(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
         c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}
bool forbidden_domain(unsigned char c) {
  return forbidden_host(c) || (c > 0 && c < 0x20) || c == '%' || c == 0x7F;
}

// One IPv4 part: decimal, 0x hexadecimal or 0 octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (const char ch : part) {
    const auto c = static_cast<unsigned char>(ch);
    int d;
    if (radix == 16 && hex(c))
      d = hex_value(c);
    else if (digit(c) && c - '0' < radix)
      d = c - '0';
    else
      return std::nullopt;
    value = value * radix + d;
    if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull; // stays too large, never wraps
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(),
                                   [](char c) { return digit(static_cast<unsigned char>(c)); }))
    return true;
  return ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(std::string("IPv4 address with too many parts"));
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::unexpected(std::string("invalid IPv4 address"));
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected(std::string("IPv4 address part out of range"));
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i)
    limit *= 256;
  if (numbers.back() >= limit) return std::unexpected(std::string("IPv4 address out of range"));
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    std::uint64_t weight = 1;
    for (std::size_t k = 0; k < 3 - i; ++k)
      weight *= 256;
    address += numbers[i] * weight;
  }
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255,
                     (address >> 8) & 255, address & 255);
}

std::expected<std::array<std::uint16_t, 8>, std::string> parse_ipv6(std::string_view input) {
  const auto bad = [] { return std::unexpected(std::string("invalid IPv6 address")); };
  std::array<std::uint16_t, 8> pieces{};
  std::size_t index = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    compress = ++index;
  }
  while (at(p) != -1) {
    if (index == 8) return bad();
    if (at(p) == ':') {
      if (compress) return bad();
      ++p;
      compress = ++index;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && at(p) != -1 && hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<unsigned char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return bad();
      p -= length;
      if (index > 6) return bad();
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return bad();
        }
        if (at(p) == -1 || !digit(static_cast<unsigned char>(at(p)))) return bad();
        while (at(p) != -1 && digit(static_cast<unsigned char>(at(p)))) {
          const int n = at(p) - '0';
          if (v4 == -1)
            v4 = n;
          else if (v4 == 0)
            return bad();
          else
            v4 = v4 * 10 + n;
          if (v4 > 255) return bad();
          ++p;
        }
        pieces[index] = static_cast<std::uint16_t>(pieces[index] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++index;
      }
      if (seen != 4) return bad();
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return bad();
    } else if (at(p) != -1) {
      return bad();
    }
    pieces[index++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = index - *compress;
    index = 7;
    while (index != 0 && swaps > 0) {
      std::swap(pieces[index], pieces[*compress + swaps - 1]);
      --index;
      --swaps;
    }
  } else if (index != 8) {
    return bad();
  }
  return pieces;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0)
      ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string out;
  if (ascii) {
    out = text::ascii_lower(domain);
  } else {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII,
                        &status),
        &uidna_close);
    if (U_FAILURE(status)) return std::unexpected(std::string("invalid domain"));
    char buffer[1024];
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n =
        uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                               buffer, sizeof buffer, &info, &status);
    if (U_FAILURE(status) || info.errors != 0 || n <= 0 ||
        static_cast<std::size_t>(n) >= sizeof buffer)
      return std::unexpected(std::string("invalid international domain name"));
    out.assign(buffer, static_cast<std::size_t>(n));
  }
  if (out.empty()) return std::unexpected(std::string("empty host"));
  return out;
}

std::expected<std::string, std::string> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::unexpected(std::string("unclosed IPv6 address"));
    auto pieces = parse_ipv6(input.substr(1, input.size() - 2));
    if (!pieces) return std::unexpected(pieces.error());
    return serialize_ipv6(*pieces);
  }
  if (!special) {
    std::string out;
    for (const char ch : input) {
      const auto c = static_cast<unsigned char>(ch);
      if (forbidden_host(c)) return std::unexpected(std::string("invalid host character"));
      encode(out, c, c0_set);
    }
    return out;
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return ascii;
  for (const char c : *ascii)
    if (forbidden_domain(static_cast<unsigned char>(c)))
      return std::unexpected(std::string("invalid domain character"));
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

bool windows_letter(std::string_view s, bool normalized_only) {
  if (s.size() != 2 || !alpha(static_cast<unsigned char>(s[0]))) return false;
  return s[1] == ':' || (!normalized_only && s[1] == '|');
}
bool starts_with_windows_letter(std::string_view rest) {
  if (rest.size() < 2 || !windows_letter(rest.substr(0, 2), false)) return false;
  if (rest.size() == 2) return true;
  const char c = rest[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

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
    if (!host && path.size() > 1 && path[0].empty()) out += "/.";
    for (const auto& segment : path)
      out += "/" + segment;
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::expected<Url, std::string> parse_url(std::string_view raw, const Url* base) {
  // Leading and trailing C0 controls and spaces go, then every tab and line feed.
  raw = text::ascii_trim(raw, kC0ControlOrSpace);
  std::string input;
  for (const char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  Url url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_seen = false, inside_brackets = false, password_seen = false;
  const auto fail = [](std::string message) { return std::unexpected(std::move(message)); };
  const auto to_query = [&] {
    url.query = "";
    state = State::Query;
  };
  const auto to_fragment = [&] {
    url.fragment = "";
    state = State::Fragment;
  };
  const auto take_authority = [&] {
    url.username = base->username;
    url.password = base->password;
    url.host = base->host;
    url.port = base->port;
  };

  for (std::size_t p = 0;;) {
    const int c = p < input.size() ? static_cast<unsigned char>(input[p]) : -1; // -1: EOF
    const std::string_view remaining =
        p < input.size() ? std::string_view(input).substr(p + 1) : std::string_view();
    switch (state) {
    case State::SchemeStart:
      if (c != -1 && alpha(static_cast<unsigned char>(c))) {
        buffer += text::ascii_lower(static_cast<char>(c));
        state = State::Scheme;
      } else {
        state = State::NoScheme;
        --p;
      }
      break;
    case State::Scheme:
      if (c != -1 && (alpha(static_cast<unsigned char>(c)) ||
                      digit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
        buffer += text::ascii_lower(static_cast<char>(c));
      } else if (c == ':') {
        url.scheme = std::move(buffer);
        buffer.clear();
        if (url.scheme == "file") {
          state = State::File;
        } else if (url.special() && base && base->scheme == url.scheme) {
          state = State::SpecialRelativeOrAuthority;
        } else if (url.special()) {
          state = State::SpecialAuthoritySlashes;
        } else if (remaining.starts_with('/')) {
          state = State::PathOrAuthority;
          ++p;
        } else {
          url.opaque = true;
          state = State::OpaquePath;
        }
      } else {
        buffer.clear();
        state = State::NoScheme;
        p = static_cast<std::size_t>(-1); // start over
      }
      break;
    case State::NoScheme:
      if (!base || (base->opaque && c != '#')) return fail("relative URL without a base");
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
      break;
    case State::SpecialRelativeOrAuthority:
      if (c == '/' && remaining.starts_with('/')) {
        state = State::SpecialAuthorityIgnoreSlashes;
        ++p;
      } else {
        state = State::Relative;
        --p;
      }
      break;
    case State::PathOrAuthority:
      if (c == '/') {
        state = State::Authority;
      } else {
        state = State::Path;
        --p;
      }
      break;
    case State::Relative:
      url.scheme = base->scheme;
      if (c == '/') {
        state = State::RelativeSlash;
      } else if (url.special() && c == '\\') {
        state = State::RelativeSlash;
      } else {
        take_authority();
        url.path = base->path;
        url.query = base->query;
        if (c == '?') {
          to_query();
        } else if (c == '#') {
          to_fragment();
        } else if (c != -1) {
          url.query.reset();
          shorten(url);
          state = State::Path;
          --p;
        }
      }
      break;
    case State::RelativeSlash:
      if (url.special() && (c == '/' || c == '\\')) {
        state = State::SpecialAuthorityIgnoreSlashes;
      } else if (c == '/') {
        state = State::Authority;
      } else {
        take_authority();
        state = State::Path;
        --p;
      }
      break;
    case State::SpecialAuthoritySlashes:
      if (c == '/' && remaining.starts_with('/')) {
        state = State::SpecialAuthorityIgnoreSlashes;
        ++p;
      } else {
        state = State::SpecialAuthorityIgnoreSlashes;
        --p;
      }
      break;
    case State::SpecialAuthorityIgnoreSlashes:
      if (c != '/' && c != '\\') {
        state = State::Authority;
        --p;
      }
      break;
    case State::Authority:
      if (c == '@') {
        if (at_seen) buffer = "%40" + buffer;
        at_seen = true;
        for (const char ch : buffer) {
          if (ch == ':' && !password_seen) {
            password_seen = true;
            continue;
          }
          encode(password_seen ? url.password : url.username, static_cast<unsigned char>(ch),
                 userinfo_set);
        }
        buffer.clear();
      } else if (c == -1 || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
        if (at_seen && buffer.empty()) return fail("credentials without a host");
        p -= buffer.size() + 1;
        buffer.clear();
        state = State::Host;
      } else {
        buffer += static_cast<char>(c);
      }
      break;
    case State::Host:
      if (c == ':' && !inside_brackets) {
        if (buffer.empty()) return fail("missing host");
        auto host = parse_host(buffer, url.special());
        if (!host) return fail(host.error());
        url.host = std::move(*host);
        buffer.clear();
        state = State::Port;
      } else if (c == -1 || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
        --p;
        if (url.special() && buffer.empty()) return fail("missing host");
        auto host = parse_host(buffer, url.special());
        if (!host) return fail(host.error());
        url.host = std::move(*host);
        buffer.clear();
        state = State::PathStart;
      } else {
        if (c == '[') inside_brackets = true;
        if (c == ']') inside_brackets = false;
        buffer += static_cast<char>(c);
      }
      break;
    case State::Port:
      if (c != -1 && digit(static_cast<unsigned char>(c))) {
        buffer += static_cast<char>(c);
      } else if (c == -1 || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
        if (!buffer.empty()) {
          unsigned long value = 0;
          for (const char d : buffer)
            value = std::min<unsigned long>(value * 10 + (d - '0'), 1'000'000);
          if (value > 65535) return fail("port out of range");
          if (default_port(url.scheme) == value)
            url.port.reset();
          else
            url.port = static_cast<std::uint16_t>(value);
          buffer.clear();
        }
        state = State::PathStart;
        --p;
      } else {
        return fail("invalid port");
      }
      break;
    case State::File:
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
      break;
    case State::FileSlash:
      if (c == '/' || c == '\\') {
        state = State::FileHost;
      } else {
        if (base && base->scheme == "file") {
          url.host = base->host;
          if (!starts_with_windows_letter(std::string_view(input).substr(p)) &&
              !base->path.empty() && windows_letter(base->path[0], true))
            url.path.push_back(base->path[0]);
        }
        state = State::Path;
        --p;
      }
      break;
    case State::FileHost:
      if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
        --p;
        if (windows_letter(buffer, false)) {
          state = State::Path;
        } else if (buffer.empty()) {
          url.host = "";
          state = State::PathStart;
        } else {
          auto host = parse_host(buffer, true);
          if (!host) return fail(host.error());
          url.host = *host == "localhost" ? std::string() : std::move(*host);
          buffer.clear();
          state = State::PathStart;
        }
      } else {
        buffer += static_cast<char>(c);
      }
      break;
    case State::PathStart:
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
      break;
    case State::Path:
      if (c == -1 || c == '/' || (url.special() && c == '\\') || c == '?' || c == '#') {
        const bool slash = c == '/' || (url.special() && c == '\\');
        if (double_dot(buffer)) {
          shorten(url);
          if (!slash) url.path.emplace_back();
        } else if (single_dot(buffer) && !slash) {
          url.path.emplace_back();
        } else if (!single_dot(buffer)) {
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
      break;
    case State::OpaquePath:
      if (c == '?') {
        to_query();
      } else if (c == '#') {
        to_fragment();
      } else if (c != -1) {
        encode(url.opaque_path, static_cast<unsigned char>(c), c0_set);
      }
      break;
    case State::Query:
      if (c == '#' || c == -1) {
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
      break;
    case State::Fragment:
      if (c != -1) encode(*url.fragment, static_cast<unsigned char>(c), fragment_set);
      break;
    }
    // After a state ran at the end of input the parse is over, unless it
    // stepped back to look at the end again.
    if (p == input.size()) break;
    ++p;
  }
  return url;
}

} // namespace net
