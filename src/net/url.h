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
