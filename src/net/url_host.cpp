/*
 * Turns the host text of a URL into its serialised form, or into a message saying why it is
 * invalid. parse_host picks the route: bracketed text goes through parse_ipv6 and serialize_ipv6,
 * hosts of non-special schemes are checked and escaped byte by byte, and the rest are treated as
 * domains. A domain is percent-decoded, converted to ASCII, checked for forbidden characters, and
 * handed to parse_ipv4 if its last label is numeric. That order matters, because the later checks
 * must see the characters that decoding and conversion produce. The helpers keep no state between
 * calls.
 */
#include "net/url_host.h"

#include "net/url_chars.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <unicode/uidna.h>

#include "text/text.h"

namespace net::whatwg {
namespace {

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Both hex digits must be present, otherwise the '%' is copied as it stands. Decoding is a
    // single pass: "%2541" becomes "%41", not "A".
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

bool forbidden_host(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
         c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}
// '%' is forbidden here but not in forbidden_host, because hosts of non-special schemes keep their
// escapes while a domain has already been decoded.
bool forbidden_domain(unsigned char c) {
  return forbidden_host(c) || (c > 0 && c < 0x20) || c == '%' || c == 0x7F;
}

// One IPv4 part: decimal, 0x hexadecimal or 0 octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // The prefix picks the radix: "0x10" is 16, "010" is 8, and "08" fails for its digit. A lone "0"
  // stays decimal.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // Reached by a bare "0x", which counts as zero.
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
    // The cap is far above the largest limit in parse_ipv4, 2^32, so the range check still fails,
    // and multiplying it by 16 fits in 64 bits.
    if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull; // stays too large, never wraps
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  // Holds at least one part, even for empty text, so callers may use back(). The parts are views
  // and must not outlive the text.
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
  // One trailing dot is ignored, so "1.2.3.4." still counts as numeric.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  // Tested apart from ipv4_number, which refuses "09" as octal. Such a host must reach parse_ipv4
  // and fail there, not pass as a domain.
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

int byte_at(std::string_view input, std::size_t i) {
  // The -1 past the end equals no byte, so the IPv6 code can look ahead freely.
  return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
}

// The dotted IPv4 tail of an IPv6 address from `p`, filling `pieces` from
// `index` on; false when it is malformed.
bool ipv4_tail(std::string_view input, std::size_t p, std::array<std::uint16_t, 8>& pieces,
               std::size_t& index) {
  const auto at = [&](std::size_t i) { return byte_at(input, i); };
  // The tail fills two pieces, so it must start at index 6 or lower.
  if (index > 6) return false;
  int seen = 0;
  while (at(p) != -1) {
    int v4 = -1;
    if (seen > 0) {
      if (at(p) == '.' && seen < 4)
        ++p;
      else
        return false;
    }
    if (at(p) == -1 || !digit(static_cast<unsigned char>(at(p)))) return false;
    while (at(p) != -1 && digit(static_cast<unsigned char>(at(p)))) {
      const int n = at(p) - '0';
      if (v4 == -1)
        v4 = n;
      else if (v4 == 0)
        return false;
      else
        v4 = v4 * 10 + n;
      if (v4 > 255) return false;
      ++p;
    }
    // Two numbers share a piece: 192 then 168 gives 192 * 256 + 168 = 0xC0A8. The index moves on
    // after the second and the fourth.
    pieces[index] = static_cast<std::uint16_t>(pieces[index] * 0x100 + v4);
    ++seen;
    if (seen == 2 || seen == 4) ++index;
  }
  return seen == 4;
}

std::expected<std::array<std::uint16_t, 8>, std::string> parse_ipv6(std::string_view input) {
  const auto bad = [] { return std::unexpected(std::string("invalid IPv6 address")); };
  std::array<std::uint16_t, 8> pieces{};
  std::size_t index = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) { return byte_at(input, i); };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    // Holds the index just after the gap. The "::" itself takes up one piece, so it stands for at
    // least one zero.
    compress = ++index;
  }
  while (at(p) != -1) {
    if (index == 8) return bad();
    if (at(p) == ':') {
      // A second "::" would leave the length of both gaps undefined.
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
      // The digits just read as hex are decimal after all, so the tail starts again at the first
      // of them. It runs to the end of the input, hence the break.
      if (!ipv4_tail(input, p - length, pieces, index)) return bad();
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon may separate pieces but not end the address.
      if (at(p) == -1) return bad();
    } else if (at(p) != -1) {
      return bad();
    }
    pieces[index++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces after the gap to the end. "1::2" leaves 1 at index 0, 2 at index 2 and
    // compress at 2; one swap puts the 2 at index 7 and a zero in its place.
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
  // Starting at 1 means a single zero piece is not compressed, and the strict comparison below
  // keeps the first of equally long runs.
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
      // After a piece one colon is already written, so one more completes the "::". At the start
      // both are needed.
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
    // Pure ASCII names, "xn--" labels included, are just lower-cased and do not go through ICU.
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
    // ICU reports bad labels in info.errors while status still signals success, so both are
    // checked. A length that fills the buffer is refused as well.
    if (U_FAILURE(status) || info.errors != 0 || n <= 0 ||
        static_cast<std::size_t>(n) >= sizeof buffer)
      return std::unexpected(std::string("invalid international domain name"));
    out.assign(buffer, static_cast<std::size_t>(n));
  }
  if (out.empty()) return std::unexpected(std::string("empty host"));
  return out;
}

} // namespace

std::expected<std::string, std::string> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    // A lone "[" fails here, so the text below has at least two bytes and size() - 2 cannot wrap.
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
      // Escapes and letter case are kept; just controls and non-ASCII bytes are encoded. Empty
      // input gives an empty host, not an error.
      encode(out, c, c0_set);
    }
    return out;
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return ascii;
  // An escaped delimiter is caught too: "a%2Fb" has become "a/b" by now and is rejected.
  for (const char c : *ascii)
    if (forbidden_domain(static_cast<unsigned char>(c)))
      return std::unexpected(std::string("invalid domain character"));
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

} // namespace net::whatwg
