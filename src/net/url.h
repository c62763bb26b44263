// URL helpers over libcurl's URL parser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace net {

// The host of an absolute URL (any scheme), lower-cased; nothing when the text
// does not parse or has no host. IPv6 hosts keep their brackets.
std::optional<std::string> url_host(std::string_view url);

// True when the URL's host is `domain` or a subdomain of it (ASCII case ignored).
bool host_within(std::string_view url, std::string_view domain);

} // namespace net

#include <cstdint>
#include <expected>
#include <vector>

namespace net {

// An address parsed by the WHATWG URL Standard's basic parser (the subset
// without state overrides and blob URLs). Hosts are stored serialised: a
// lower-case ASCII domain, dotted IPv4, or bracketed, compressed IPv6.
struct Url {
  std::string scheme; // lower case, without ':'
  std::string username;
  std::string password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port; // absent for none and for the scheme's default
  bool opaque = false;               // the path is one opaque string (mailto:, data:)
  std::vector<std::string> path;     // segments, when not opaque
  std::string opaque_path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  // The host without brackets.
  std::string hostname() const;
  // The serialised address.
  std::string href() const;
};

// Parses `input`, against `base` for a relative reference. The error names
// what is wrong ("invalid domain character", "relative URL without a base").
std::expected<Url, std::string> parse_url(std::string_view input, const Url* base = nullptr);

// 80 for http and ws, 443 for https and wss, 21 for ftp.
std::optional<std::uint16_t> default_port(std::string_view scheme);

} // namespace net
