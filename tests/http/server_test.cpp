// Our HTTP server on loopback, driven byte for byte by a raw client.
#include "http/server.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/rt.h"
#include "http/crowd.h"
#include "http/tls.h"
#include "support/raw_http.h"
#include "support/tls_client.h"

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
  // Returns false after 10 seconds without an open. The gate has no way to shut, so a wait that
  // starts after open returns at once.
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
  // Piece numbers count from 0, so -1 for gated or fail_at matches no piece and switches that
  // behaviour off.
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
        // The thread holds its own references to the gate and the data, because the stream may be
        // destroyed while it waits. A wait that times out still sends the piece, so the reader is
        // not left hanging.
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

// Three targets stream 30000 bytes as three pieces of 10000: /stream straight through, /gated with
// the second piece held by the gate, /broken with an error in its place. Other targets answer
// "hi". The handler uses this object's members through its pointer, so the object must stay where
// it was built.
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
            // The full length is announced even for /broken, so that a client can tell the
            // response was cut short.
            response.headers = {{"Content-Length", "30000"}};
            const int gated = target == "/gated" ? 1 : -1;
            const int fail_at = target == "/broken" ? 1 : -1;
            response.body = std::make_unique<TestStream>(3, 10000, gate, gated, fail_at);
          } else {
            // A lower-case name and a mixed-case one, in this order, let a test check that the
            // head goes out as the handler wrote it.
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
  // The three requests go out before an answer is read, so the server must answer them in order on
  // one connection.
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
  // HTTP/1.1 keeps a connection unless told to close it, while 1.0 closes it by default, so the
  // second request needs no header.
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
    // 250 ms leaves some slack below the 300 ms limit, as the clock starts only after the send.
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
  // Only the idle connection sent a complete, valid head; the others were closed before the
  // handler saw a request.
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
  // The server learns of the close in its own time, so the fetch is tried up to 100 times, 20 ms
  // apart, before the test fails.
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
  // Only the head is read here, since the body cannot finish until the gate opens.
  auto head = busy.read_response(/*head_request=*/true);
  ASSERT_TRUE(head);
  // The first piece has arrived and the second waits at the gate, so the stop below falls in the
  // middle of a response.
  EXPECT_EQ(busy.read_bytes(10000), std::string(10000, 'x'));

  server.halt.stop();
  EXPECT_TRUE(support::refuses(server.port));
  EXPECT_TRUE(idle.closed_by_peer());
  // Opened only after the idle connection has closed, which shows that its close does not wait for
  // the busy one. The other two pieces, 20000 bytes, then follow before the server closes.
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
  // Once the head with its length is sent, the status can no longer change; the failure shows as a
  // close after 10000 of the 30000 bytes.
  EXPECT_EQ(head->header("Content-Length"), "30000");
  EXPECT_EQ(c.read_until_close().size(), 10000u);
}

// A server with small crowd limits, plain or TLS, where "/me" vouches for its
// connection with the key "phone" and "/me2" with "other"; peers from
// 127.0.8.x are refused, and a key in `revoked` is no longer good.
struct Guarded {
  enum class Transport { Plain, Tls };
  // Low enough for a few connections to reach each limit: 3 strangers from one address, 5
  // strangers in all, 2 vouched-for connections beside them, and 2 refused peers in a room apart.
  static http::Crowd::Limits small() {
    return {.per_address = 3, .total = 5, .phones = 2, .refused = 2};
  }
  explicit Guarded(Transport transport = Transport::Plain, http::Crowd::Limits limits = small()) {
    tcp::acceptor acceptor(runtime.io(), {net::ip::address_v4::loopback(), 0});
    port = acceptor.local_endpoint().port();
    auto router =
        std::make_shared<const http::Router>([](http::Incoming in, http::Respond respond) {
          const std::string target(in.request.target());
          if ((target == "/me" || target == "/me2") && in.vouch)
            in.vouch(target == "/me" ? "phone" : "other");
          respond({.status = 200, .headers = {{"Content-Length", "0"}}});
        });
    auto crowd = std::make_shared<http::Crowd>(
        limits, http::Crowd::Checks{.refused =
                                        [](const auto& address) {
                                          return address.to_string().starts_with("127.0.8.");
                                        },
                                    .still_good =
                                        [this](std::string_view key) {
                                          // The crowd asks this while the server runs, and a test
                                          // may revoke a key at the same time, hence the lock.
                                          std::lock_guard lock(mutex);
                                          return !revoked.contains(std::string(key));
                                        }});
    // 15 seconds is longer than the tests' waits, so that a close they see comes from the crowd's
    // limits.
    const http::Options options{.request_timeout = 15s, .crowd = std::move(crowd)};
    if (transport == Transport::Plain) {
      http::serve(runtime.io(), std::move(acceptor), std::move(router), halt.receiver(), options);
    } else {
      auto tls = http::load_tls(cert.cert, cert.key);
      EXPECT_TRUE(tls);
      http::serve_tls(
          runtime.io(), std::move(acceptor), std::move(router), halt.receiver(),
          [tls = *tls] { return tls; }, options);
    }
  }
  std::string me() { return "GET /me HTTP/1.1\r\nHost: x\r\n\r\n"; }
  // The status of GET `target` over TLS on a fresh connection from `from`; 0
  // when unanswered.
  int tls_status(const std::string& target, const std::string& from) {
    auto reply = support::tls_get(port, target, "", {.from = from});
    return reply ? reply->status : 0;
  }
  void revoke(const std::string& key) {
    std::lock_guard lock(mutex);
    revoked.insert(key);
  }

  support::TestCert cert;
  // Declared before runtime, and so destroyed after it, because the crowd's check reads both the
  // mutex and the set.
  std::mutex mutex;
  std::set<std::string> revoked;
  rt::Runtime runtime;
  rt::StopSender halt;
  std::uint16_t port = 0;
};

// The first bytes of a TLS record that announces 512 more: a handshake begun
// and held.
const std::string kBegun("\x16\x03\x01\x02\x00", 5);

TEST(HttpServer, ANewcomerDisplacesByTheCrowdsRules) {
  struct Member {
    std::string from;
    int begun = 0; // the order in which its handshake begins; 0: none
  };
  struct Case {
    const char* name;
    std::vector<Member> crowd; // opened in this order
    std::string newcomer;
    int displaced; // the index closed; -1: the newcomer itself; -2: none
  } cases[] = {
      {"its address full: its quietest",
       {{"127.0.0.2"}, {"127.0.0.2"}, {"127.0.0.2"}, {"127.0.0.3"}},
       "127.0.0.2",
       0},
      {"its address's quietest before its handshakes",
       {{"127.0.0.3"}, {"127.0.0.2", 1}, {"127.0.0.2"}, {"127.0.0.2", 2}},
       "127.0.0.2",
       2},
      {"its address's handshakes: the one begun first",
       {{"127.0.0.2", 2}, {"127.0.0.2", 1}, {"127.0.0.2", 3}},
       "127.0.0.2",
       1},
      {"the room full: the quietest of an address holding the most",
       {{"127.0.0.2"}, {"127.0.0.2"}, {"127.0.0.3"}, {"127.0.0.3"}, {"127.0.0.4"}},
       "127.0.0.5",
       0},
      {"the room full: one whose handshake began is spared",
       {{"127.0.0.2", 1}, {"127.0.0.2"}, {"127.0.0.3"}, {"127.0.0.3"}, {"127.0.0.4"}},
       "127.0.0.5",
       1},
      {"the room full of handshakes: the first begun of those holding the most",
       {{"127.0.0.4", 1}, {"127.0.0.2", 2}, {"127.0.0.2", 3}, {"127.0.0.3", 4}, {"127.0.0.3", 5}},
       "127.0.0.5",
       1},
      {"the room full, its address among those holding the most: the newcomer",
       {{"127.0.0.2", 1}, {"127.0.0.2", 2}, {"127.0.0.3", 3}, {"127.0.0.3", 4}, {"127.0.0.4", 5}},
       "127.0.0.3",
       -1},
      {"refused peers in a room of their own",
       {{"127.0.0.2"},
        {"127.0.0.2"},
        {"127.0.0.3"},
        {"127.0.0.3"},
        {"127.0.0.4"},
        {"127.0.8.1", 1},
        {"127.0.8.2"}},
       "127.0.8.3",
       6},
      {"room left", {{"127.0.0.2"}, {"127.0.0.2"}, {"127.0.0.3"}}, "127.0.0.4", -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Guarded server(Guarded::Transport::Tls);
    std::vector<std::unique_ptr<support::RawConnection>> crowd;
    for (const auto& member : c.crowd) {
      crowd.push_back(std::make_unique<support::RawConnection>(server.port, member.from));
      // The pauses keep the server's order of arrival the same as the table's, on which the choice
      // of the oldest rests.
      std::this_thread::sleep_for(20ms);
    }
    for (int order = 1; order <= int(c.crowd.size()); ++order)
      for (std::size_t i = 0; i < c.crowd.size(); ++i)
        if (c.crowd[i].begun == order) {
          crowd[i]->send(kBegun);
          std::this_thread::sleep_for(20ms);
        }
    support::RawConnection newcomer(server.port, c.newcomer);
    // The displaced one gets 2 seconds to close, while the others must stay open for 100 ms each.
    // As -1 and -2 match no index, the whole crowd must then stay.
    for (int i = 0; i < int(crowd.size()); ++i)
      EXPECT_EQ(crowd[i]->closed_by_peer(i == c.displaced ? 2s : 100ms), i == c.displaced) << i;
    EXPECT_EQ(newcomer.closed_by_peer(100ms), c.displaced == -1);
  }
}

TEST(HttpServer, VouchedConnectionsStayAndHaveTheirOwnRoom) {
  Guarded server;
  // Asks on the connection it is given, so a 200 on a later call also proves that this connection
  // is still open.
  auto me = [&](support::RawConnection& c) {
    c.send(server.me());
    auto reply = c.read_response();
    return reply ? reply->status : 0;
  };
  support::RawConnection a(server.port, "127.0.0.2"), b(server.port, "127.0.0.2");
  EXPECT_EQ(me(a), 200);
  EXPECT_EQ(me(b), 200);
  // Five strangers fit beside them, from the phones' own address too.
  std::vector<std::unique_ptr<support::RawConnection>> strangers;
  for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.4"})
    strangers.push_back(std::make_unique<support::RawConnection>(server.port, from));
  for (auto& s : strangers)
    EXPECT_FALSE(s->closed_by_peer(100ms));
  // A flood of strangers never closes a phone's connection.
  for (int i = 0; i < 20; ++i)
    support::RawConnection(server.port, "127.0.0.2");
  EXPECT_EQ(me(a), 200);
  EXPECT_EQ(me(b), 200);
  // Past the phones' room a vouched-for connection stays a stranger.
  support::RawConnection third(server.port, "127.0.0.5");
  EXPECT_EQ(me(third), 200);
  // Ten addresses with one connection each stay below the limit of 3, so it is the room of 5 that
  // must turn over until third goes.
  for (int i = 10; i < 20; ++i)
    strangers.push_back(
        std::make_unique<support::RawConnection>(server.port, fmt::format("127.0.0.{}", i)));
  EXPECT_TRUE(third.closed_by_peer(2s));
  EXPECT_EQ(me(a), 200);
}

TEST(HttpServer, AKnownAddressIsAPhonesUntilItsTimeOrItsKeyEnds) {
  auto limits = Guarded::small();
  limits.phones = 4;
  // Long enough for the calls of open that follow a vouching, roughly 300 ms each from the sleeps
  // alone, so that the time does not run out early.
  limits.known_for = 1500ms;
  Guarded server(Guarded::Transport::Tls, limits);
  // Opens `count` silent connections from 127.0.0.2; whether each was closed.
  auto open = [&](int count) {
    std::vector<std::unique_ptr<support::RawConnection>> opened;
    for (int i = 0; i < count; ++i) {
      opened.push_back(std::make_unique<support::RawConnection>(server.port, "127.0.0.2"));
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(100ms);
    std::vector<bool> closed;
    for (auto& c : opened)
      closed.push_back(c->closed_by_peer(0ms));
    // The next call must start with an empty room, so these are closed and the server gets time to
    // notice.
    opened.clear();
    std::this_thread::sleep_for(100ms);
    return closed;
  };
  // As strangers, the fourth displaces the first; as a phone's, none.
  const std::vector<bool> strangers = {true, false, false, false}, phones(4, false);
  EXPECT_EQ(open(4), strangers);
  EXPECT_EQ(server.tls_status("/me", "127.0.0.2"), 200);
  // All four fit in the 4 places for phones. In the run of 8 below, the first 4 take those places
  // and the other 4 meet the limit of 3, so index 4, the oldest stranger, goes.
  EXPECT_EQ(open(4), phones);
  // Past the phones' room they are strangers again.
  EXPECT_EQ(open(8), (std::vector<bool>{false, false, false, false, true, false, false, false}));
  // Revoking its key ends it at once; another key makes it known again.
  server.revoke("phone");
  EXPECT_EQ(open(4), strangers);
  EXPECT_EQ(server.tls_status("/me2", "127.0.0.2"), 200);
  EXPECT_EQ(open(4), phones);
  // The vouching by /me2 came before this sleep, so by its end known_for has passed.
  std::this_thread::sleep_for(limits.known_for);
  EXPECT_EQ(open(4), strangers) << "its time over";
}

// At the server's own limits: 64 strangers whose handshakes began, 8 from
// each of 8 addresses, crowd out neither a known phone's burst nor a
// newcomer.
TEST(HttpServer, HandshakesBegunFrom8AddressesLeaveRoom) {
  http::Crowd::Limits limits;
  // Keeps the held handshakes from timing out during the test, so that a close means displacement.
  limits.handshake_timeout = 30s;
  Guarded server(Guarded::Transport::Tls, limits);
  EXPECT_EQ(server.tls_status("/me", "127.0.0.1"), 200);
  std::vector<std::unique_ptr<support::RawConnection>> begun;
  for (int address = 1; address <= 8; ++address) {
    for (int i = 0; i < 8; ++i) {
      begun.push_back(std::make_unique<support::RawConnection>(server.port,
                                                               fmt::format("127.0.9.{}", address)));
      begun.back()->send(kBegun);
      // Each address's first handshake begins well before its others.
      std::this_thread::sleep_for(i == 0 ? 30ms : 2ms);
    }
    std::this_thread::sleep_for(30ms);
  }
  auto closed = [&] {
    std::vector<int> indices;
    for (int i = 0; i < int(begun.size()); ++i)
      if (begun[i]->closed_by_peer(0ms)) indices.push_back(i);
    return indices;
  };
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(closed(), std::vector<int>{});

  SCOPED_TRACE("a known phone's burst");
  std::vector<std::future<int>> burst;
  // All 30 are started together from the address that /me made known, so they use the phones'
  // places and cost no stranger its own.
  for (int i = 0; i < 30; ++i)
    burst.push_back(
        std::async(std::launch::async, [&] { return server.tls_status("/me", "127.0.0.1"); }));
  for (auto& status : burst)
    EXPECT_EQ(status.get(), 200);
  EXPECT_EQ(closed(), std::vector<int>{});

  SCOPED_TRACE("a newcomer beside 64 shielded strangers");
  // The eight addresses hold 8 each, so the tie goes to the handshake begun first, index 0.
  EXPECT_EQ(server.tls_status("/x", "127.0.0.77"), 200);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(closed(), std::vector<int>{0}) << "the first handshake begun";

  SCOPED_TRACE("a newcomer from one of the 8");
  // The address already holds 8, so it gives up its own first handshake, 3 * 8 = 24, and the
  // newcomer stays.
  support::RawConnection fourth(server.port, "127.0.9.4");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(closed(), (std::vector<int>{0, 24})) << "its address's first";
  EXPECT_FALSE(fourth.closed_by_peer(0ms));
}

TEST(HttpServer, AStrangersHeadMustArriveInTime) {
  auto limits = Guarded::small();
  limits.head_timeout = 400ms;
  Guarded server(Guarded::Transport::Plain, limits);
  const auto start = std::chrono::steady_clock::now();
  support::RawConnection silent(server.port, "127.0.0.2"), slow(server.port, "127.0.0.3");
  slow.send("GET /me HTTP/1.1\r\n");
  EXPECT_TRUE(silent.closed_by_peer(3s));
  EXPECT_TRUE(slow.closed_by_peer(3s));
  // Well under the 15 second request limit, so the close must come from head_timeout.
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
