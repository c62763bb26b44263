#include <gtest/gtest.h>

#include "arena_agents/address.h"

namespace {

TEST(UrlHost, CutsSchemeUserPortPathAndLowerCases) {
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"http://user:pw@LocalHost:8080/path?q#f", "localhost"},
      {"https://[::1]:11434/api", "::1"},
      {"[::1", "::1"},
      {"example.com:443", "example.com"},
      {"http://a@b@Host.Example/x", "host.example"},
      {"http://user@", ""},
      {"::1:80", ""},
      {"", ""},
      {"HTTP://\xc3\x84"
       "B.example",
       "\xc3\x84"
       "b.example"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(arena_agents::url_host(c.url), c.host) << c.url;
}

TEST(HostIsLocal, LoopbackNamesAndAddressesOnly) {
  for (const char* url :
       {"http://localhost:11434", "LOCALHOST", "http://u@LocalHost:1/x", "http://ollama.localhost",
        "http://[::1]:80", "127.0.0.1", "http://127.5.0.1:9/", "127.255.255.255"})
    EXPECT_TRUE(arena_agents::host_is_local(url)) << url;
  for (const char* url : {"http://127.0.0.01", "0.0.0.0", "http://192.168.1.5:11434", "::1:80",
                          "http://user@", "127.0.0.1.5", "127.0.0", "127.0.0.256",
                          "http://localhost.example.com", "http://127.0.0.1a"})
    EXPECT_FALSE(arena_agents::host_is_local(url)) << url;
}

} // namespace
