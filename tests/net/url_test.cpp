// The WHATWG address parser: parsing, joining references onto a base and
// serialising, against cases of the Standard's own test suite.
#include <gtest/gtest.h>

#include "net/url.h"

namespace {

std::string href(std::string_view input, std::string_view base = {}) {
  std::optional<net::Url> parsed_base;
  if (!base.empty()) {
    auto b = net::parse_url(base);
    if (!b) return "base failed: " + b.error();
    parsed_base = *b;
  }
  auto url = net::parse_url(input, parsed_base ? &*parsed_base : nullptr);
  return url ? url->href() : "ERROR";
}

TEST(WhatwgUrl, ParsesAndSerialises) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://LOCALHOST./", "http://localhost./"},
      {"HTTP://Host.COM:80/A", "http://host.com/A"},
      {"https://h:443", "https://h/"},
      {"http://h:8080/x", "http://h:8080/x"},
      {"http://u:p@x/", "http://u:p@x/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://h/a/../b/./c", "http://h/b/c"},
      {"http://h/a b?c d#e f", "http://h/a%20b?c%20d#e%20f"},
      {"http://h\\x\\y", "http://h/x/y"},
      {"  http://h/ \n", "http://h/"},
      {"http://h/ü", "http://h/%C3%BC"},
      {"http://bücher.de/", "http://xn--bcher-kva.de/"},
      {"mailto:x@y.com", "mailto:x@y.com"},
      {"ftp://x/", "ftp://x/"},
      {"http://1.2.3.4.5/", "ERROR"},
      {"http://256.0.0.1/", "ERROR"},
      {"http://h:99999/", "ERROR"},
      {"http:///", "ERROR"},
      {"http://a b/", "ERROR"},
      {"bare", "ERROR"},
      {"", "ERROR"},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(href(input), expected) << input;
}

TEST(WhatwgUrl, JoinsReferencesAsABrowserDoes) {
  const std::string base = "http://host/a/b?q#f";
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/docs", "http://host/docs"},
      {"docs", "http://host/a/docs"},
      {"../x?y", "http://host/x?y"},
      {"", "http://host/a/b?q"},
      {"#top", "http://host/a/b?q#top"},
      {"?z", "http://host/a/b?z"},
      {"//other/p", "http://other/p"},
      {"https://else/", "https://else/"},
      {"mailto:me@example.com", "mailto:me@example.com"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {"http:relative", "http://host/a/relative"},
  };
  for (const auto& [reference, expected] : cases)
    EXPECT_EQ(href(reference, base), expected) << reference;
}

TEST(WhatwgUrl, PartsOfAnAddress) {
  auto url = *net::parse_url("https://User:Pw@[::1]:8443/p?q#f");
  EXPECT_EQ(url.scheme, "https");
  EXPECT_EQ(url.username, "User");
  EXPECT_EQ(url.password, "Pw");
  EXPECT_EQ(url.host, "[::1]");
  EXPECT_EQ(url.hostname(), "::1");
  EXPECT_EQ(url.port, 8443);
  EXPECT_EQ(url.query, "q");
  EXPECT_EQ(url.fragment, "f");
  EXPECT_FALSE(net::parse_url("mailto:a@b")->host);
}

} // namespace
