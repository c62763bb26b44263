// The built-in agent's web fetcher: one public page or text file read over
// HTTP(S) and returned as plain text between untrusted-content markers.
// Local and private addresses are refused on the first request and after
// every redirect, and each connection is pinned to the checked addresses.
//
// A fetch keeps nothing between calls but the compiled patterns; every
// request gets a client of its own.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/url.h"

namespace agent::web_tool {

inline constexpr std::string_view kBegin = "--- begin untrusted web content ---";
inline constexpr std::string_view kEnd = "--- end untrusted web content ---";
inline constexpr std::size_t kMaxBody = 2'097'152;
inline constexpr std::size_t kMaxHtml = 512'000;
inline constexpr std::size_t kMaxChars = 40'000;

// An IPv4 or IPv6 address.
struct IpAddr {
  bool v4 = true;
  std::array<std::uint8_t, 16> bytes{}; // IPv4 in the first four
  // A literal in its usual form (no brackets); nothing for anything else.
  static std::optional<IpAddr> parse(std::string_view text);
  std::string text() const;
};

bool v4_blocked(const std::array<std::uint8_t, 4>& address);
bool ip_blocked(const IpAddr& address);

std::string decode_entities(std::string_view text);
// The page as plain text, its links joined onto `base`.
std::string html_to_text(std::string_view html, const net::Url& base);

// The addresses of a host name, or the resolver's error text.
using Resolver = std::function<std::expected<std::vector<IpAddr>, std::string>(const std::string&,
                                                                               std::uint16_t)>;
std::expected<std::vector<IpAddr>, std::string> system_resolve(const std::string& host,
                                                               std::uint16_t port);

struct Fetcher {
  std::chrono::milliseconds limit{15'000};
  // Seams for tests: where names resolve to and which addresses are refused.
  Resolver resolve = system_resolve;
  std::function<bool(const IpAddr&)> blocked = ip_blocked;
  // Certificates trusted instead of the system's; for tests' own servers.
  std::optional<std::string> ca_file = {};
  // When set, a redirect may only lead to a host it accepts (ask mode).
  std::function<bool(const std::string&)> host_allowed = {};

  // The result text or the sentence that ended the fetch. Blocks at most
  // `limit` (and less once `stop` is raised).
  std::expected<std::string, std::string> fetch(std::string_view url, std::size_t budget,
                                                const std::atomic<bool>* stop = nullptr) const;
  // The fetch itself, without the overall limit; `abort` ends its requests.
  std::expected<std::string, std::string> fetch_inner(std::string_view url, std::size_t budget,
                                                      const std::atomic<bool>& abort) const;
};

} // namespace agent::web_tool
