// Routing, the request readers, event-stream bodies and the server options
// that the phone server uses, on loopback through a raw client.
#include "http/events.h"
#include "http/routes.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <mutex>

#include "core/rt.h"
#include "support/raw_http.h"

using namespace std::chrono_literals;

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Events handed out one by one as the test adds them; the end once closed.
class Source final : public http::EventSource {
public:
  // The state lives apart from the Source, which the server takes over as a unique_ptr, so that
  // the test can keep adding through its own shared_ptr. The mutex guards the other fields because
  // the server asks while the test adds.
  struct Shared {
    std::mutex mutex;
    std::vector<std::string> events;
    bool closed = false;
    // Holds the callback of a read that found neither an event nor the end. When it is set and the
    // mutex is free, the queue is empty and closed is false. There is room for one such read, so a
    // reader must have its answer before asking again.
    std::move_only_function<void(std::optional<std::string>)> waiting;
    void add(std::optional<std::string> event) {
      std::move_only_function<void(std::optional<std::string>)> ready;
      {
        std::lock_guard lock(mutex);
        if (event)
          events.push_back(*event);
        else
          closed = true;
        if (!waiting) return;
        ready = std::move(waiting);
        // A moved-from move_only_function is in an unspecified state, so it is cleared by hand for
        // the test above to hold next time.
        waiting = nullptr;
      }
      // Runs after the block has released the mutex, since take locks it again and std::mutex is
      // not recursive.
      take(std::move(ready));
    }
    void take(std::move_only_function<void(std::optional<std::string>)> ready) {
      std::unique_lock lock(mutex);
      // Queued events go out before the end, so those added ahead of the close still arrive.
      if (!events.empty()) {
        auto event = events.front();
        events.erase(events.begin());
        // The callback may ask for the next event at once, which would lock the same mutex on this
        // thread, so it is released first.
        lock.unlock();
        return ready(std::move(event));
      }
      if (closed) {
        lock.unlock();
        return ready(std::nullopt);
      }
      // Parked under the same lock as the checks, so no add can slip in between and leave the
      // reader waiting.
      waiting = std::move(ready);
    }
  };
  explicit Source(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void next(std::move_only_function<void(std::optional<std::string>)> ready) override {
    shared_->take(std::move(ready));
  }

private:
  std::shared_ptr<Shared> shared_;
};

// halt is destroyed before runtime, so the server is told to stop while its runtime still exists.
struct Served {
  rt::Runtime runtime;
  rt::StopSender halt;
  std::uint16_t port = 0;
  std::shared_ptr<Source::Shared> events = std::make_shared<Source::Shared>();

  explicit Served(http::Options options = {}) {
    tcp::acceptor acceptor(runtime.io(), {net::ip::address_v4::loopback(), 0});
    port = acceptor.local_endpoint().port();
    auto text = [](std::string body) {
      return [body](http::Routed routed, http::Respond respond) {
        std::string answer = body;
        for (const auto& [name, value] : routed.params)
          answer += " " + name + "=" + value;
        respond(http::text_response(200, "text/plain", answer));
      };
    };
    http::Routes routes;
    routes
        .add("/items/{id}", {{http::Verb::get, text("item")}, {http::Verb::delete_, text("gone")}})
        .add("/items/special", {{http::Verb::post, text("special")}})
        .add("/json",
             {{http::Verb::post,
               [](http::Routed routed, http::Respond respond) {
                 auto value = http::json_value(routed);
                 // The reader's error is already a complete response, such as the 400 for JSON
                 // that does not parse, and goes out unchanged.
                 if (!value) return respond(std::move(value.error()));
                 respond(http::text_response(200, "application/json", types::dump(*value)));
               }}})
        .add("/query", {{http::Verb::get,
                         [](http::Routed routed, http::Respond respond) {
                           auto query = http::Query::of(routed);
                           if (!query) return respond(std::move(query.error()));
                           auto from = query->opt_u64("from");
                           if (!from) return respond(std::move(from.error()));
                           // The outer layer held the parse error; the inner optional is empty
                           // when the parameter is absent, so a plain /query answers "none".
                           respond(http::text_response(200, "text/plain",
                                                       *from ? std::to_string(**from) : "none"));
                         }}})
        .add("/events", {{http::Verb::get,
                          [this](http::Routed, http::Respond respond) {
                            http::Response response{
                                .status = 200, .headers = {{"content-type", "text/event-stream"}}};
                            response.body = http::event_stream(
                                runtime, std::make_unique<Source>(events), 150ms);
                            respond(std::move(response));
                          }}})
        .fallback(text("fallback"))
        .layer([](http::Routed routed, http::Respond respond, const http::Next& next) {
          // The layer changes the answer on its way back: it passes on a respond of its own that
          // adds the header and then calls the original.
          next(std::move(routed), [respond = std::move(respond)](http::Response r) mutable {
            r.headers.emplace_back("x-layer", "1");
            respond(std::move(r));
          });
        });
    http::serve(runtime.io(), std::move(acceptor),
                std::make_shared<const http::Router>(std::move(routes).build()), halt.receiver(),
                options);
  }
};

TEST(Routes, MatchSegmentsMethodsAndTheFallback) {
  Served s;
  struct Case {
    std::string method, target;
    int status;
    std::string body;
    std::string allow = "";
  };
  // A literal segment wins over {id} before the method is looked at: GET /items/special is 405 and
  // allows POST alone, although /items/{id} would take a GET.
  const Case cases[] = {
      {"GET", "/items/a%20b", 200, "item id=a b"},
      {"HEAD", "/items/x", 200, ""},
      {"DELETE", "/items/x", 200, "gone id=x"},
      {"PUT", "/items/x", 405, "", "GET,HEAD,DELETE"},
      {"GET", "/items/special", 405, "", "POST"},
      {"POST", "/items/special", 200, "special"},
      {"GET", "/items/", 200, "fallback"},
      {"GET", "/items/x/", 200, "fallback"},
      {"GET", "/items", 200, "fallback"},
      {"GET", "/query?from=12&other=1&other=2", 200, "12"},
      {"GET", "/query", 200, "none"},
      {"GET", "/query?from=x", 400, ""},
      {"GET", "/query?from=", 400, ""},
      {"GET", "/query?from=1&from=2", 400, ""},
      {"POST", "/json", 415, ""},
  };
  for (const auto& c : cases) {
    auto reply = support::fetch(s.port, c.method, c.target);
    ASSERT_TRUE(reply) << c.target;
    EXPECT_EQ(reply->status, c.status) << c.method << " " << c.target;
    // An empty body or allow in the table means unchecked, not expected to be empty.
    if (!c.body.empty()) {
      EXPECT_EQ(reply->body, c.body) << c.target;
    }
    if (!c.allow.empty()) {
      EXPECT_EQ(reply->header("allow"), c.allow) << c.target;
    }
    EXPECT_EQ(reply->header("x-layer"), "1") << "the layer sees every answer";
  }
}

TEST(Routes, JsonBodiesAndTheBodyLimit) {
  Served s({.body_limit = 100, .oversized = http::Options::Oversized::Answer});
  auto post = [&](std::string body, std::string type = "application/json") {
    support::RawConnection c(s.port);
    c.send(support::request("POST", "/json", s.port,
                            "Content-Type: " + type +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") +
           body);
    return c.read_response();
  };
  EXPECT_EQ(post(R"({"a":1})")->body, R"({"a":1})");
  EXPECT_EQ(post(R"({"a":1})", "application/problem+json; charset=utf-8")->status, 200);
  EXPECT_EQ(post("{")->status, 400);
  EXPECT_EQ(post(R"({"a":1,"a":2})")->status, 422);
  EXPECT_EQ(post(R"({"a":1})", "text/plain")->status, 415);
  support::RawConnection big(s.port);
  big.send(support::request("POST", "/json", s.port,
                            "Content-Type: application/json\r\nContent-Length: 101\r\n") +
           std::string(101, ' '));
  auto refused = big.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_TRUE(big.closed_by_peer()) << "the unread body ends the connection";
}

TEST(EventStream, SendsChunkedEventsAndKeepAlives) {
  Served s;
  support::RawConnection c(s.port);
  c.send(support::request("GET", "/events", s.port));
  auto head = c.read_response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Transfer-Encoding"), "chunked");
  // The chunk size is in hex: 6 bytes of "data: ", 7 of JSON and 2 newlines make 15, or f.
  s.events->add("{\"n\":1}");
  const std::string first = "f\r\ndata: {\"n\":1}\n\n\r\n";
  EXPECT_EQ(c.read_bytes(first.size()), first);
  // Silence: a comment after the keep-alive period, then again.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.read_bytes(8), "3\r\n:\n\n\r\n");
  // Less than the 150 ms period, because the period can begin before the client has read the event
  // and taken the time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 120ms);
  EXPECT_EQ(c.read_bytes(8), "3\r\n:\n\n\r\n");
  // Both must be added before another 150 ms of silence, or a keep-alive would come ahead of the
  // 19 bytes: 14 for the x chunk and 5 for the last one.
  s.events->add("x");
  s.events->add(std::nullopt);
  EXPECT_EQ(c.read_bytes(19), "9\r\ndata: x\n\n\r\n0\r\n\r\n");
  // The connection stays open for the next request.
  c.send(support::request("GET", "/items/1", s.port));
  auto next = c.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "item id=1");
}

TEST(EventStream, AnImmediateStopEndsOpenStreams) {
  Served s({.shutdown = http::Options::Shutdown::Immediate});
  support::RawConnection c(s.port);
  c.send(support::request("GET", "/events", s.port));
  // Reading the head first makes sure the stream is open when the stop comes. It would not end by
  // itself, as the test does not close the source.
  ASSERT_TRUE(c.read_response(true));
  s.halt.stop();
  EXPECT_TRUE(c.closed_by_peer(2s));
  EXPECT_TRUE(support::refuses(s.port));
}

} // namespace
