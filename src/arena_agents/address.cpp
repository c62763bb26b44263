/*
 * Takes the host out of an address by cutting text away from both ends, then compares it with the
 * loopback names and numbers. No name is looked up, so a host name that merely resolves to this
 * machine doesn't count as local.
 */
#include "arena_agents/address.h"

#include <cctype>

#include "text/text.h"

namespace arena_agents {
namespace {

// Four decimal numbers 0..255 without leading zeros; the first is 127.
bool loopback_ipv4(std::string_view host) {
  if (host.size() > 15) return false;
  int part = 0;
  std::size_t at = 0;
  int first = -1;
  while (true) {
    std::size_t end = host.find('.', at);
    std::string_view number = host.substr(at, end == std::string_view::npos ? end : end - at);
    if (number.empty() || number.size() > 3 || (number.size() > 1 && number[0] == '0'))
      return false;
    int value = 0;
    for (char c : number) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    if (part == 0) first = value;
    ++part;
    if (end == std::string_view::npos) break;
    // A dot after the fourth number means a fifth would follow, as in "127.0.0.1.5".
    if (part == 4) return false;
    at = end + 1;
  }
  return part == 4 && first == 127;
}

} // namespace

std::string url_host(std::string_view url) {
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos)
    rest.remove_prefix(scheme + 3);
  if (auto cut = rest.find_first_of("/?#"); cut != std::string_view::npos)
    rest = rest.substr(0, cut);
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host;
  if (rest.starts_with('[')) {
    rest.remove_prefix(1);
    host = rest.substr(0, rest.find(']'));
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  return text::ascii_lower(host);
}

bool host_is_local(std::string_view url) {
  std::string host = url_host(url);
  if (host == "localhost" || host == "::1") return true;
  if (host.size() > 9 && host.ends_with(".localhost")) return true;
  return loopback_ipv4(host);
}

} // namespace arena_agents
