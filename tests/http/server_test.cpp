// Our HTTP server on loopback, driven byte for byte by a raw client.
#include "http/server.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/rt.h"
#include "support/raw_http.h"

using namespace std::chrono_literals;

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Opens when the test says so; waiters time out instead of hanging.
class Gate {
public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return open_; });
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// `count` pieces of `size` bytes; piece `gated` waits for the gate; with
// `fail_at`, that piece is an error.
class TestStream final : public http::Stream {
public:
  TestStream(int count, std::size_t size, std::shared_ptr<Gate> gate, int gated, int fail_at)
      : count_(count), data_(std::make_shared<std::string>(size, 'x')), gate_(std::move(gate)),
        gated_(gated), fail_at_(fail_at) {}
  void next(std::move_only_function<void(http::Piece)> ready) override {
    const int i = sent_++;
    if (i == fail_at_) return ready({.kind = http::Piece::Kind::Error});
    if (i >= count_) return ready({.kind = http::Piece::Kind::End});
    if (i == gated_) {
      // Answer from another thread, as a blocking read would.
      std::thread([gate = gate_, data = data_, ready = std::move(ready)]() mutable {
        gate->wait();
        ready({.kind = http::Piece::Kind::Data, .data = *data});
      }).detach();
      return;
    }
    ready({.kind = http::Piece::Kind::Data, .data = *data_});
  }

private:
  int count_;
  std::shared_ptr<std::string> data_;
  std::shared_ptr<Gate> gate_;
  int gated_, fail_at_;
  int sent_ = 0;
};

struct Server {
  explicit Server(http::Options options = {}) {
    tcp::acceptor acceptor(runtime.io(), {net::ip::address_v4::loopback(), 0});
    port = acceptor.local_endpoint().port();
    auto router =
        std::make_shared<const http::Router>([this](http::Request request, http::Respond respond) {
          ++requests;
          const std::string target(request.target());
          http::Response response{.status = 200};
          if (target == "/stream" || target == "/gated" || target == "/broken") {
            response.headers = {{"Content-Length", "30000"}};
            const int gated = target == "/gated" ? 1 : -1;
            const int fail_at = target == "/broken" ? 1 : -1;
            response.body = std::make_unique<TestStream>(3, 10000, gate, gated, fail_at);
          } else {
            response.headers = {{"x-lower", "as written"}, {"Content-Length", "2"}};
            response.body = std::string("hi");
          }
          respond(std::move(response));
        });
    http::serve(runtime.io(), std::move(acceptor), std::move(router), halt.receiver(), options);
  }

  rt::Runtime runtime;
  rt::StopSender halt;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::atomic<int> requests = 0;
  std::uint16_t port = 0;
};

TEST(HttpServer, SendsExactlyTheHandlersHeadAndKeepsTheConnection) {
  Server server;
  support::RawConnection c(server.port);
  ASSERT_TRUE(c.send(support::request("GET", "/a", server.port)));
  ASSERT_TRUE(c.send(support::request("HEAD", "/a", server.port)));
  ASSERT_TRUE(c.send(support::request("GET", "/a", server.port)));
  const std::string full = "HTTP/1.1 200 OK\r\nx-lower: as written\r\nContent-Length: 2\r\n\r\nhi";
  // A HEAD answer is the head alone, then the next answer follows at once.
  const std::string expected = full + full.substr(0, full.size() - 2) + full;
  EXPECT_EQ(c.read_bytes(expected.size()), expected);
  EXPECT_FALSE(c.closed_by_peer(200ms));
}

TEST(HttpServer, ConnectionCloseAndHttp10EndTheConnection) {
  Server server;
  for (std::string text : {std::string("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                           std::string("GET / HTTP/1.0\r\n\r\n")}) {
    support::RawConnection c(server.port);
    ASSERT_TRUE(c.send(text));
    EXPECT_TRUE(c.read_until_close().ends_with("\r\n\r\nhi")) << text;
  }
}

TEST(HttpServer, LimitsCloseTheConnectionWithoutAnAnswer) {
  Server server({.request_timeout = 300ms, .idle_timeout = 300ms});
  {
    support::RawConnection big(server.port);
    big.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(17 * 1024, 'a') + "\r\n\r\n");
    EXPECT_EQ(big.read_until_close(), "") << "a head over 16 KiB";
  }
  {
    support::RawConnection slow(server.port);
    slow.send("GET / HTTP/1.1\r\nHost:");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(slow.closed_by_peer(5s)) << "a head that does not arrive in time";
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  }
  {
    support::RawConnection idle(server.port);
    idle.send(support::request("GET", "/", server.port));
    ASSERT_TRUE(idle.read_response());
    EXPECT_TRUE(idle.closed_by_peer(5s)) << "an idle kept-alive connection";
  }
  {
    support::RawConnection junk(server.port);
    junk.send("NOT HTTP\r\n\r\n");
    EXPECT_EQ(junk.read_until_close(), "");
  }
  EXPECT_EQ(server.requests, 1);
}

TEST(HttpServer, ConnectionsBeyondTheCapAreClosedUnanswered) {
  Server server({.max_connections = 2});
  support::RawConnection a(server.port), b(server.port);
  // Both are accepted and held: each answers.
  for (auto* c : {&a, &b}) {
    c->send(support::request("GET", "/", server.port));
    ASSERT_TRUE(c->read_response());
  }
  support::RawConnection third(server.port);
  third.send(support::request("GET", "/", server.port));
  EXPECT_EQ(third.read_until_close(), "");
  // Closing one gives its place to the next connection.
  { support::RawConnection gone(std::move(a)); }
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    served = support::fetch(server.port, "GET", "/").has_value();
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

TEST(HttpServer, StopRefusesAtOnceClosesIdleConnectionsAndFinishesResponses) {
  Server server;
  support::RawConnection idle(server.port), busy(server.port);
  idle.send(support::request("GET", "/", server.port));
  ASSERT_TRUE(idle.read_response());
  busy.send(support::request("GET", "/gated", server.port));
  auto head = busy.read_response(/*head_request=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(busy.read_bytes(10000), std::string(10000, 'x'));

  server.halt.stop();
  EXPECT_TRUE(support::refuses(server.port));
  EXPECT_TRUE(idle.closed_by_peer());
  server.gate->open();
  EXPECT_EQ(busy.read_until_close(), std::string(20000, 'x'));
}

TEST(HttpServer, DroppingTheSenderStopsTheServer) {
  Server server;
  ASSERT_TRUE(support::fetch(server.port, "GET", "/"));
  { rt::StopSender gone = std::move(server.halt); }
  EXPECT_TRUE(support::refuses(server.port));
}

TEST(HttpServer, AStreamErrorAbortsTheResponse) {
  Server server;
  support::RawConnection c(server.port);
  c.send(support::request("GET", "/broken", server.port));
  auto head = c.read_response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), "30000");
  EXPECT_EQ(c.read_until_close().size(), 10000u);
}

// A plain server with small stranger limits, where "/me" vouches for its
// connection.
struct Guarded {
  explicit Guarded(std::chrono::milliseconds head_timeout = 10s) {
    tcp::acceptor acceptor(runtime.io(), {net::ip::address_v4::loopback(), 0});
    port = acceptor.local_endpoint().port();
    auto router =
        std::make_shared<const http::Router>([](http::Incoming in, http::Respond respond) {
          if (in.request.target() == "/me" && in.vouch) in.vouch();
          respond({.status = 200, .headers = {{"Content-Length", "0"}}});
        });
    http::serve(runtime.io(), std::move(acceptor), std::move(router), halt.receiver(),
                {.request_timeout = 15s,
                 .strangers = http::Options::Strangers{
                     .per_address = 3, .total = 5, .clients = 2, .head_timeout = head_timeout}});
  }
  std::string me() { return "GET /me HTTP/1.1\r\nHost: x\r\n\r\n"; }

  rt::Runtime runtime;
  rt::StopSender halt;
  std::uint16_t port = 0;
};

TEST(HttpServer, AStrangerOverALimitDisplacesTheQuietestStranger) {
  struct Case {
    const char* name;
    std::vector<std::string> crowd; // opened in this order
    int spoke;                      // this one then sends a byte (-1: none)
    std::string newcomer;
    int displaced; // the index closed; -1: the newcomer itself; -2: none
  } cases[] = {
      {"its address full",
       {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3"},
       -1,
       "127.0.0.2",
       0},
      {"its own address's quietest",
       {"127.0.0.3", "127.0.0.2", "127.0.0.2", "127.0.0.2"},
       -1,
       "127.0.0.2",
       1},
      {"all full",
       {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.4"},
       -1,
       "127.0.0.5",
       0},
      {"one that spoke is spared",
       {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.4"},
       0,
       "127.0.0.5",
       1},
      {"room left", {"127.0.0.2", "127.0.0.2", "127.0.0.3"}, -1, "127.0.0.4", -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Guarded server;
    std::vector<std::unique_ptr<support::RawConnection>> crowd;
    for (const auto& from : c.crowd) {
      crowd.push_back(std::make_unique<support::RawConnection>(server.port, from));
      std::this_thread::sleep_for(20ms);
    }
    if (c.spoke >= 0) {
      crowd[c.spoke]->send("G");
      std::this_thread::sleep_for(20ms);
    }
    support::RawConnection newcomer(server.port, c.newcomer);
    for (int i = 0; i < int(crowd.size()); ++i)
      EXPECT_EQ(crowd[i]->closed_by_peer(i == c.displaced ? 2s : 100ms), i == c.displaced) << i;
    EXPECT_EQ(newcomer.closed_by_peer(100ms), c.displaced == -1);
  }
}

TEST(HttpServer, VouchedConnectionsStayAndHaveTheirOwnRoom) {
  Guarded server;
  auto me = [&](support::RawConnection& c) {
    c.send(server.me());
    auto reply = c.read_response();
    return reply ? reply->status : 0;
  };
  support::RawConnection a(server.port, "127.0.0.2"), b(server.port, "127.0.0.2");
  EXPECT_EQ(me(a), 200);
  EXPECT_EQ(me(b), 200);
  // Five strangers fit beside them, from the clients' own address too.
  std::vector<std::unique_ptr<support::RawConnection>> strangers;
  for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.4"})
    strangers.push_back(std::make_unique<support::RawConnection>(server.port, from));
  for (auto& s : strangers)
    EXPECT_FALSE(s->closed_by_peer(100ms));
  // A flood of strangers never closes a client.
  for (int i = 0; i < 20; ++i)
    support::RawConnection(server.port, "127.0.0.2");
  EXPECT_EQ(me(a), 200);
  EXPECT_EQ(me(b), 200);
  // Past the clients' room a vouched-for connection stays a stranger.
  support::RawConnection third(server.port, "127.0.0.5");
  EXPECT_EQ(me(third), 200);
  for (int i = 10; i < 20; ++i)
    strangers.push_back(
        std::make_unique<support::RawConnection>(server.port, fmt::format("127.0.0.{}", i)));
  EXPECT_TRUE(third.closed_by_peer(2s));
  EXPECT_EQ(me(a), 200);
}

TEST(HttpServer, AStrangersHeadMustArriveInTime) {
  Guarded server(400ms);
  const auto start = std::chrono::steady_clock::now();
  support::RawConnection silent(server.port, "127.0.0.2"), slow(server.port, "127.0.0.3");
  slow.send("GET /me HTTP/1.1\r\n");
  EXPECT_TRUE(silent.closed_by_peer(3s));
  EXPECT_TRUE(slow.closed_by_peer(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Only the head is held to it; the body has the request's time.
  support::RawConnection body(server.port, "127.0.0.4");
  body.send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n");
  std::this_thread::sleep_for(700ms);
  body.send("ok");
  auto reply = body.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

} // namespace
