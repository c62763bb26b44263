// Address rules: the host an address names, and whether that host is this
// machine. Both are pure text rules; they never fail.
#pragma once

#include <string>
#include <string_view>

namespace arena_agents {

// The lower-cased host of an address ("http://user@LocalHost:8080/x" gives
// "localhost", "[::1]:80" gives "::1"); empty when it names none.
std::string url_host(std::string_view url);

// The host is "localhost", ends with ".localhost", is "::1", or is a whole
// dotted-decimal IPv4 address whose first number is 127.
bool host_is_local(std::string_view url);

} // namespace arena_agents
