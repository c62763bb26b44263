#include "net/url.h"

#include <memory>

#include <curl/curl.h>

namespace net {
namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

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
  for (char& c : out)
    c = lower(c);
  return out;
}

bool host_within(std::string_view url, std::string_view domain) {
  auto host = url_host(url);
  if (!host || domain.empty()) return false;
  std::string d(domain);
  for (char& c : d)
    c = lower(c);
  if (*host == d) return true;
  return host->size() > d.size() && host->ends_with(d) &&
         (*host)[host->size() - d.size() - 1] == '.';
}

} // namespace net
