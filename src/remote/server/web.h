// The phone web app: the router's fallback, which serves the app's files
// under a strict path rule with cache headers and, for HTML, a
// Content-Security-Policy built from the page's own inline scripts and
// styles, and answers every unregistered "/api" path with a JSON 404.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/routes.h"
#include "remote/server/context.h"

namespace remote::server {

http::Response static_files(const Ctx& ctx, const http::Routed& routed);

// The source-hash expressions ("'sha256-…'") of the inline bodies of `tag`
// ("script" or "style") in document order; scripts with "src=" have none.
std::vector<std::string> csp_hashes(std::string_view html, std::string_view tag);

// The policy of one HTML page.
std::string content_security_policy(std::string_view html);

// The content type of a web-root file by its extension.
std::string_view webroot_type(std::string_view path);

// The lookup of files that are not embedded: the path under `root`, when
// every component is a plain name and the file can be read.
std::optional<Asset> read_webroot(const std::string& root, std::string_view path);

} // namespace remote::server
