/*
 * Drives the HTTP client over a loopback connection to a fake server, and checks the address and
 * status-text helpers on their own. A client test registers a canned reply for a method and path,
 * sends one request, then reads either the reply or an error that carries a kind. The order
 * matters: the route has to exist before the send, and what the server recorded is read
 * afterwards. Slow, silent and endless replies stand in for difficult servers, so several tests
 * also bound the elapsed time to prove which limit ended the transfer.
 */
#include "net/http.h"
#include "net/url.h"

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// GoogleTest builds a new fixture for each test, so routes and recorded requests never carry over
// from one test to the next.
struct HttpTest : testing::Test {
  net::Client client;
  support::FakeServer server;
};

TEST_F(HttpTest, SendsMethodHeadersAndBodyOnceAndReadsTheReply) {
  // A 503 with Retry-After invites a retry, which makes the count of one below meaningful. An HTTP
  // failure status is still a delivered reply, so the result holds a value and not an error.
  server.on("POST", "/x", support::Reply::text("nope", 503).header("Retry-After", "7"));
  auto reply = client.send({.method = net::Method::Post,
                            .url = server.url() + "/x",
                            .headers = {{"X-B", "2"}, {"X-A", "1"}},
                            .body = R"({"k":1})",
                            .timeout = 5s});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status(), 503);
  EXPECT_EQ(reply->body, "nope");
  // The server sent "Retry-After", so this lookup in lower case shows that header names match
  // without regard to case.
  EXPECT_EQ(reply->head.header("retry-after"), "7");
  ASSERT_EQ(server.count("POST", "/x"), 1u); // no retry of a failed reply
  auto got = server.last();
  EXPECT_EQ(got.body, R"({"k":1})");
  EXPECT_EQ(got.header("x-a"), "1");
  EXPECT_EQ(got.header("x-b"), "2");
  // An Expect header would make the client wait for an interim answer before sending the body.
  EXPECT_FALSE(got.header("Expect"));
}

TEST_F(HttpTest, DeliversBodyChunksAsTheyArrive) {
  // The lines leave 300 ms apart, at roughly 0, 300 and 600 ms. The first must therefore arrive
  // before 300 ms and the last no earlier than 550 ms, which a client that gathers the whole body
  // first could not satisfy.
  server.on("GET", "/s", support::Reply::ndjson({{{"n", 1}}, {{"n", 2}}, {{"n", 3}}}).pace(300ms));
  std::vector<std::pair<std::string, Clock::time_point>> chunks;
  int head_status = 0;
  const auto start = Clock::now();
  auto reply = client.send({.url = server.url() + "/s",
                            .timeout = 5s,
                            .on_head =
                                [&](const net::Head& h) {
                                  head_status = h.status;
                                  return true;
                                },
                            .on_body =
                                [&](std::string_view c) {
                                  chunks.emplace_back(std::string(c), Clock::now());
                                  return true;
                                }});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(head_status, 200);
  // Once on_body takes the bytes, none are kept in the reply.
  EXPECT_TRUE(reply->body.empty());
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks.front().first, "{\"n\":1}\n");
  EXPECT_LT(chunks.front().second - start, 300ms);
  EXPECT_GE(chunks.back().second - start, 550ms);
}

TEST_F(HttpTest, CallbackCanStopTheStream) {
  // After its one line the server keeps the connection open, so only the callback's false can end
  // the send as Cancelled.
  server.on("GET", "/s", support::Reply::ndjson({{{"n", 1}}}).then_stall());
  auto reply =
      client.send({.url = server.url() + "/s", .timeout = 5s, .on_body = [](std::string_view) {
                     return false;
                   }});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, net::ErrorKind::Cancelled);
}

TEST_F(HttpTest, CancelFlagEndsAWaitPromptly) {
  server.on("GET", "/h", support::Reply::hang());
  std::atomic<bool> cancel{false};
  // The flag is raised from a second thread because send blocks this one. Raised at 300 ms and
  // checked against 800 ms, it leaves the client about half a second to notice, far from the 10 s
  // timeout.
  std::thread raiser([&] {
    std::this_thread::sleep_for(300ms);
    cancel = true;
  });
  const auto start = Clock::now();
  auto reply = client.send({.url = server.url() + "/h", .timeout = 10s, .cancel = &cancel});
  const auto took = Clock::now() - start;
  // Join before any ASSERT: a failed one returns at once, and destroying a joinable std::thread
  // terminates the program.
  raiser.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, net::ErrorKind::Cancelled);
  EXPECT_LT(took, 800ms);
}

TEST_F(HttpTest, TimeLimits) {
  server.on("GET", "/h", support::Reply::hang());
  server.on("GET", "/stall", support::Reply::ndjson({{{"n", 1}}}).then_stall());

  auto start = Clock::now();
  auto total = client.send({.url = server.url() + "/h", .timeout = 500ms});
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().kind, net::ErrorKind::Timeout);
  EXPECT_TRUE(total.error().timed_out);
  // The server never answered, so the limit struck before any body began. The stalled case below
  // reports in_body as true.
  EXPECT_FALSE(total.error().in_body);
  EXPECT_LT(Clock::now() - start, 1500ms);

  std::string seen;
  // One line arrives and then silence, so the 400 ms idle limit fires long before the 10 s total.
  // The error still carries the head already received, and the callback has already seen the first
  // line.
  auto idle = client.send({.url = server.url() + "/stall",
                           .timeout = 10s,
                           .idle_timeout = 400ms,
                           .on_body = [&](std::string_view c) {
                             seen += c;
                             return true;
                           }});
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().kind, net::ErrorKind::Timeout);
  EXPECT_TRUE(idle.error().in_body);
  EXPECT_EQ(idle.error().head.status, 200);
  EXPECT_EQ(seen, "{\"n\":1}\n");
}

TEST_F(HttpTest, KeptRepliesAreCappedAndStreamsAreNot) {
  const std::string piece(64 * 1024, ' ');
  // 64 KiB repeated 2^24 times is 1 TiB, so the transfer can't finish and has to be cut off at the
  // cap.
  auto endless = [&] { return support::Reply::text(piece).repeat_last(std::size_t{1} << 24); };
  server.on("GET", "/endless", endless());
  // Only one byte is ever sent, so the refusal must come from the declared length and not from
  // counting what arrived.
  server.on("GET", "/declared",
            support::Reply::text("x").header("Content-Length", "99999999999").then_stall());
  server.on("GET", "/exact", support::Reply::text(std::string(1 << 20, 'a')));
  server.on("GET", "/stream", support::Reply::text(piece).repeat_last(40));
  const std::string peer = fmt::format("127.0.0.1:{}", server.port());

  // The cap is inclusive: a body of 1048576 bytes passes with max_body 1048576 and fails with
  // 1048575. The message gives whole mebibytes as MiB and other limits in bytes, and it names only
  // host and port, so the query "secret=1" stays out of it.
  struct Case {
    std::string path;
    std::size_t max_body;
    std::string error; // empty: the reply arrives whole
  } cases[] = {
      {"/endless?secret=1", std::size_t{64} << 20,
       "The reply from " + peer + " is larger than 64 MiB."},
      {"/declared", std::size_t{64} << 20, "The reply from " + peer + " is larger than 64 MiB."},
      {"/exact", std::size_t{1} << 20, ""},
      {"/exact", (std::size_t{1} << 20) - 1,
       "The reply from " + peer + " is larger than 1048575 bytes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto start = Clock::now();
    auto reply =
        client.send({.url = server.url() + c.path, .timeout = 20s, .max_body = c.max_body});
    // Half the request timeout, so a refusal that merely waited for the timeout would fail here.
    EXPECT_LT(Clock::now() - start, 10s);
    if (c.error.empty()) {
      ASSERT_TRUE(reply) << reply.error().message;
      EXPECT_EQ(reply->body.size(), std::size_t{1} << 20);
      continue;
    }
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, net::ErrorKind::TooLarge);
    EXPECT_EQ(reply.error().message, c.error);
    EXPECT_TRUE(reply.error().in_body);
    EXPECT_EQ(reply.error().head.status, 200);
  }

  // A streamed body is the caller's to bound.
  std::size_t streamed = 0;
  auto reply = client.send({.url = server.url() + "/stream",
                            .timeout = 20s,
                            .on_body =
                                [&](std::string_view c) {
                                  streamed += c.size();
                                  return true;
                                },
                            .max_body = 1024});
  // 40 pieces of 64 KiB are 2621440 bytes, delivered in full although max_body is 1024.
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(streamed, 40 * piece.size());
}

TEST_F(HttpTest, ConnectFailureNamesTheCauseWithoutTheUrl) {
  // The address is taken while the server still runs. After stop nothing listens on that port, so
  // the connection is refused.
  const std::string url = server.url() + "/gone";
  server.stop();
  auto reply = client.send({.url = url, .timeout = 5s});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, net::ErrorKind::Connect);
  EXPECT_EQ(reply.error().cause, "Connection refused");
  EXPECT_FALSE(reply.error().timed_out);
  EXPECT_EQ(reply.error().message.find(url), std::string::npos);
}

TEST_F(HttpTest, RefusesHeadersThatWouldSplitTheRequest) {
  // The line break in the first value would start a second header line. A name with a space or no
  // characters is not a valid header name either.
  for (auto header : {std::pair<std::string, std::string>{"X-A", "1\r\nX-Evil: 2"},
                      {"Bad Name", "v"},
                      {"", "v"}}) {
    auto reply = client.send({.url = server.url() + "/x", .headers = {header}, .timeout = 5s});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, net::ErrorKind::Invalid);
  }
  // Nothing reached the server, so the headers are checked before a request goes out.
  EXPECT_TRUE(server.requests().empty());
}

// host_within accepts the domain itself or a name that ends in a dot and the domain.
// "notexample.com" shares the ending but lacks the dot, and an address that can't be parsed is
// within nothing.
TEST(Url, HostIsParsedAndComparedWithoutCase) {
  EXPECT_EQ(net::url_host("https://API.Example.com:8443/v1"), "api.example.com");
  EXPECT_EQ(net::url_host("ftp://x"), "x");
  EXPECT_EQ(net::url_host("not a url"), std::nullopt);
  EXPECT_EQ(net::url_host("http://[::1]:80/"), "[::1]");
  EXPECT_TRUE(net::host_within("https://Example.COM/v1", "example.com"));
  EXPECT_TRUE(net::host_within("https://eu.api.example.com", "EXAMPLE.com"));
  EXPECT_FALSE(net::host_within("https://notexample.com", "example.com"));
  EXPECT_FALSE(net::host_within("https://example.com.evil.io", "example.com"));
  EXPECT_FALSE(net::host_within("::", "example.com"));
}

TEST(StatusText, StandardPhraseOrCodeAlone) {
  EXPECT_EQ(net::status_text(404), "404 Not Found");
  EXPECT_EQ(net::status_text(500), "500 Internal Server Error");
  // 599 has no standard phrase, so the code stands alone with no trailing space.
  EXPECT_EQ(net::status_text(599), "599");
}

} // namespace
