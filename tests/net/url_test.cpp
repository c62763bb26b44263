// The WHATWG address parser: parsing, joining references onto a base and
// serialising, against cases of the Standard's own test suite.
#include <gtest/gtest.h>

#include "net/url.h"

namespace {

// Folds every refusal of the input into "ERROR", for tables that care only whether it parses. A
// base that fails gives a different text, so a broken base can't pass for an expected refusal.
std::string href(std::string_view input, std::string_view base = {}) {
  // The parser takes the base by pointer, so the parsed base lives here until the call returns. An
  // empty base text means no base and passes null.
  std::optional<net::Url> parsed_base;
  if (!base.empty()) {
    auto b = net::parse_url(base);
    if (!b) return "base failed: " + b.error();
    parsed_base = *b;
  }
  auto url = net::parse_url(input, parsed_base ? &*parsed_base : nullptr);
  return url ? url->href() : "ERROR";
}

// The serialised address, or the sentence that refused the input or its base.
std::expected<std::string, std::string> outcome(std::string_view input, std::string_view base) {
  std::optional<net::Url> parsed_base;
  if (!base.empty()) {
    auto b = net::parse_url(base);
    if (!b) return std::unexpected("base failed: " + b.error());
    parsed_base = *b;
  }
  auto url = net::parse_url(input, parsed_base ? &*parsed_base : nullptr);
  if (!url) return std::unexpected(url.error());
  return url->href();
}

// An empty base means the input is parsed alone. What expected holds depends on the test: the
// serialised address or the sentence of the refusal.
struct Case {
  std::string_view input, base, expected;
};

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
  // A relative path replaces what follows the last slash, so "docs" on /a/b gives /a/docs. An
  // empty reference keeps the base's query but drops its fragment. "http:relative" names the
  // base's own scheme and is joined as if the scheme were absent.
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
  // The host keeps its IPv6 brackets while hostname() strips them. User name and password keep
  // their case.
  auto url = *net::parse_url("https://User:Pw@[::1]:8443/p?q#f");
  EXPECT_EQ(url.scheme, "https");
  EXPECT_EQ(url.username, "User");
  EXPECT_EQ(url.password, "Pw");
  EXPECT_EQ(url.host, "[::1]");
  EXPECT_EQ(url.hostname(), "::1");
  EXPECT_EQ(url.port, 8443);
  EXPECT_EQ(url.query, "q");
  EXPECT_EQ(url.fragment, "f");
  // A mailto address has no host at all, which is different from an empty one.
  EXPECT_FALSE(net::parse_url("mailto:a@b")->host);
}

// The first fault met, reading left to right, names the refusal.
TEST(WhatwgUrl, RefusesWithTheSentenceOfTheFirstFault) {
  const Case cases[] = {
      {"bare", "", "relative URL without a base"},
      {"x", "mailto:a", "relative URL without a base"},
      {"http://user@/", "", "credentials without a host"},
      {"http://:80/", "", "missing host"},
      {"http:///", "", "missing host"},
      {"http://user@:99999/", "", "missing host"},
      {"http://h:99999/", "", "port out of range"},
      {"http://h:8a/", "", "invalid port"},
      {"http://a b:99999/", "", "invalid domain character"},
      {"http://a%25b/", "", "invalid domain character"},
      {"file://a b/", "", "invalid domain character"},
      {"foo://a b/", "", "invalid host character"},
      {"foo://a<b/", "", "invalid host character"},
      {"http://[::1/", "", "unclosed IPv6 address"},
      {"file://[::1/", "", "unclosed IPv6 address"},
      {"http://[::1::]/", "", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "", "invalid IPv6 address"},
      {"http://[::1.2.3]/", "", "invalid IPv6 address"},
      {"http://[::1.2.3.04]/", "", "invalid IPv6 address"},
      {"http://[:1]/", "", "invalid IPv6 address"},
      {"http://[1:]/", "", "invalid IPv6 address"},
      {"http://1.2.3.4.5/", "", "IPv4 address with too many parts"},
      {"http://1.2.3.09/", "", "invalid IPv4 address"},
      {"http://256.0.0.1/", "", "IPv4 address part out of range"},
      {"http://4294967296/", "", "IPv4 address out of range"},
      {"http://a\xe2\x80\x8d"
       "b.com/",
       "", "invalid international domain name"},
      {"http://%C2%AD/", "", "invalid international domain name"},
  };
  for (const auto& [input, base, sentence] : cases) {
    auto got = outcome(input, base);
    // The message reads *got only when the assertion fails, which is exactly when a value is
    // there. After it, error() is valid.
    ASSERT_FALSE(got) << input << " gave " << *got;
    EXPECT_EQ(got.error(), sentence) << input;
  }
}

TEST(WhatwgUrl, FileAddressesKeepTheirDrive) {
  // The drive letter acts as a root: ".." never removes it, so /C:/x/../.. stops at /C:/. "/x"
  // takes the drive from the base, while "C|" brings its own and is written back as "C:". The host
  // "localhost" is dropped, other hosts are kept.
  const std::string_view base = "file:///C:/a/b";
  const Case cases[] = {
      {"file:///C:/x/../..", "", "file:///C:/"},
      {"file://localhost/etc", "", "file:///etc"},
      {"file://host/share", "", "file://host/share"},
      {"file:c|/x", "", "file:///c:/x"},
      {"file:/x", base, "file:///C:/x"},
      {"/x", base, "file:///C:/x"},
      {"x", base, "file:///C:/a/x"},
      {"..", base, "file:///C:/"},
      {"C|", base, "file:///C:"},
      {"?q", base, "file:///C:/a/b?q"},
      {"#g", base, "file:///C:/a/b#g"},
      {"file:", base, "file:///C:/a/b"},
      {"//server/x", base, "file://server/x"},
      {"\\\\srv\\x", base, "file://srv/x"},
  };
  // A refusal turns into "ERROR", which no row expects, so it shows up as a plain mismatch.
  for (const auto& [input, base_text, expected] : cases)
    EXPECT_EQ(outcome(input, base_text).value_or("ERROR"), expected) << input;
}

TEST(WhatwgUrl, OtherSchemesPortsAndReferences) {
  const std::string_view base = "http://host/a/b?q#f";
  // Schemes such as http get rules that foo does not: their default port is dropped and an
  // apostrophe in the query becomes %27. The last @ ends the credentials, so an earlier one
  // becomes %40. In "0.0x1.00" the last part fills two bytes, giving 0.1.0.0. "[1:0:0:2::3:0]"
  // expands to 1:0:0:2:0:0:3:0, and the first zero run is shortened again. "%2e" counts as a dot,
  // and "1http" can't be a scheme because it starts with a digit. An address without a path
  // hierarchy, such as mailto, accepts only a fragment.
  const Case cases[] = {
      {"#top", "mailto:a?b", "mailto:a?b#top"},
      {"foo:x y?a'b#c", "", "foo:x y?a'b#c"},
      {"foo://Host/%7Bx", "", "foo://Host/%7Bx"},
      {"foo:/p/q", "", "foo:/p/q"},
      {"foo:/.//x", "", "foo:/.//x"},
      {"foo:///x", "", "foo:///x"},
      {"foo://h", "", "foo://h"},
      {"foo://h?x", "", "foo://h?x"},
      {"foo://h:1/", "", "foo://h:1/"},
      {"foo://h/?a'b", "", "foo://h/?a'b"},
      {"http://h/?a'b", "", "http://h/?a%27b"},
      {"sc://u:p:q@h/", "", "sc://u:p%3Aq@h/"},
      {"http://a@b@c/", "", "http://a%40b@c/"},
      {"http://us%er:p@ss@h/", "", "http://us%er:p%40ss@h/"},
      {"ws://h:80/", "", "ws://h/"},
      {"wss://h:443", "", "wss://h/"},
      {"ftp://h:21", "", "ftp://h/"},
      {"http://h:/", "", "http://h/"},
      {"http://0x/", "", "http://0.0.0.0/"},
      {"http://0.0x1.00/", "", "http://0.1.0.0/"},
      {"http://[1:0:0:2::3:0]/", "", "http://[1::2:0:0:3:0]/"},
      {"http://[::]/", "", "http://[::]/"},
      {"http://[::1.2.3.4]/", "", "http://[::102:304]/"},
      {"http://h/a?b#c#d", "", "http://h/a?b#c#d"},
      {"\\x", base, "http://host/x"},
      {"..\\y", base, "http://host/y"},
      {"http:x", base, "http://host/a/x"},
      {"http:/x", base, "http://host/x"},
      {"1http://x", base, "http://host/a/1http://x"},
      {"?z#w", base, "http://host/a/b?z#w"},
      {"%2e%2E/x", base, "http://host/x"},
      {".%2e", base, "http://host/"},
      {"a/.", base, "http://host/a/a/"},
  };
  for (const auto& [input, base_text, expected] : cases)
    EXPECT_EQ(outcome(input, base_text).value_or("ERROR"), expected) << input;
}

} // namespace
