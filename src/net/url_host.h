// The host parser of the URL Standard: bracketed IPv6, opaque hosts of
// non-special schemes, and domains through UTS #46, ending in IPv4 when
// their last label is a number.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace net::whatwg {

// The serialised host, or what is wrong with it ("invalid domain character").
std::expected<std::string, std::string> parse_host(std::string_view input, bool special);

} // namespace net::whatwg
