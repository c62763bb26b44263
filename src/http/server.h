// Our HTTP/1.1 server on Boost.Beast and Asio: the accept loop with its
// connection cap, one task per connection (requests one after another, kept
// alive between them), time limits on request heads and idle connections,
// and graceful shutdown on a stop signal.
//
// Responses go out exactly as the handler built them: the status line, then
// its headers in its order, nothing added or changed (no Date, no Server, no
// Connection). A HEAD request never gets a body. A body is a string, or a
// stream pulled one piece at a time, so that at most one piece per response
// is in memory.
//
// A stream body without a Content-Length goes out chunked (HTTP/1.1) or
// delimited by the connection's end (HTTP/1.0): the framing header is the
// one header the server adds.
//
// Threads: the listener and each connection run on strands of the given I/O
// context; handlers may answer from any thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/sync.h"

namespace boost::asio::ssl {
class context;
}

namespace http {

class Crowd;

// A request as read: method, the raw target (still percent-encoded), the
// version, header fields and the body.
using Request = boost::beast::http::request<boost::beast::http::string_body>;

// One pull of a streamed body.
struct Piece {
  enum class Kind { Data, End, Error };
  Kind kind = Kind::End;
  // Kind::Data: bytes owned by the stream, valid until its next `next()` or
  // its destruction.
  std::span<const char> data = {};
};

// A body produced piece by piece. The server calls `next()` only after the
// previous piece was written, and destroys the stream when the response ends
// or the connection goes away.
class Stream {
public:
  virtual ~Stream() = default;
  // Calls `ready` exactly once, from any thread.
  virtual void next(std::move_only_function<void(Piece)> ready) = 0;
};

using Body = std::variant<std::monostate, std::string, std::unique_ptr<Stream>>;

struct Response {
  unsigned status = 200;
  // In wire order; names and values exactly as sent.
  std::vector<std::pair<std::string, std::string>> headers = {};
  Body body = {};

  // The first header of that name (compared without case), or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
};

// The standard reason phrase of a status, or nothing for an unknown one.
std::optional<std::string_view> reason(unsigned status);

using Endpoint = boost::asio::ip::tcp::endpoint;

// A request with what the connection knows about it.
struct Incoming {
  Request request;
  // The address the TCP connection came from.
  Endpoint peer = {};
  // The body was longer than Options::body_limit and was not read (the body
  // is empty); the connection closes after the answer.
  bool body_too_large = false;
  // Under `Options::crowd`: says that the request proved its sender with a
  // valid key (a device's id), so its connection counts as a phone's and its
  // address is known. Any thread; empty on other servers.
  std::function<void(std::string_view key)> vouch = {};
};

// Answers one request; may be called from any thread, exactly once.
using Respond = std::move_only_function<void(Response)>;
using Handler = std::function<void(Request, Respond)>;
using IncomingHandler = std::function<void(Incoming, Respond)>;

// Sends every request to one handler: a catch-all for the preview servers,
// or the route table of http/routes.h.
class Router {
public:
  explicit Router(Handler fallback)
      : handler_([fallback = std::move(fallback)](Incoming incoming, Respond respond) {
          fallback(std::move(incoming.request), std::move(respond));
        }) {}
  explicit Router(IncomingHandler handler) : handler_(std::move(handler)) {}
  void dispatch(Incoming incoming, Respond respond) const;

private:
  IncomingHandler handler_;
};

struct Options {
  // Connections open at once; a further connection is closed unanswered.
  std::size_t max_connections = 64;
  // A request head larger than this closes the connection.
  std::size_t head_limit = 16 * 1024;
  std::size_t body_limit = 1024 * 1024;
  // A request (head and body) must arrive within this time once it began;
  // the first one is timed from the connection's start.
  std::chrono::milliseconds request_timeout{15'000};
  // A kept-alive connection with no new request for this long is closed.
  std::chrono::milliseconds idle_timeout{30'000};
  // A client that takes no response bytes for this long is dropped.
  std::chrono::milliseconds write_timeout{60'000};
  // A body over `body_limit`: Close drops the connection unanswered; Answer
  // hands the request on with `body_too_large` set.
  enum class Oversized { Close, Answer };
  Oversized oversized = Oversized::Close;
  // On stop: Graceful completes a response in progress; Immediate closes
  // every connection at once.
  enum class Shutdown { Graceful, Immediate };
  Shutdown shutdown = Shutdown::Graceful;
  // For a server open to strangers (the phone server): who may hold its
  // connections and whom a newcomer displaces (http/crowd.h), with the
  // deadlines of handshakes and heads. Set, it replaces `max_connections`.
  std::shared_ptr<Crowd> crowd = {};
  // Called once, from the listener's strand, when accepting fails for good
  // (not on a stop); the listener is closed by then.
  std::function<void(const std::string&)> on_failure = {};
};

// Serves on `listener` (bound and listening, on `io`) until `stop` stops:
// then the listener closes at once, idle connections close, and a response
// in progress is completed before its connection closes. Returns at once;
// the server runs on `io`.
void serve(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor listener,
           std::shared_ptr<const Router> router, rt::StopReceiver stop, Options options = {});

// The TLS configuration for one new connection, asked at every accept, so a
// replaced configuration applies to the next handshake while open
// connections keep theirs.
using TlsSource = std::function<std::shared_ptr<boost::asio::ssl::context>()>;

// As `serve`, each connection beginning with a TLS server handshake (timed
// by `request_timeout`); a failed handshake closes the connection.
void serve_tls(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor listener,
               std::shared_ptr<const Router> router, rt::StopReceiver stop, TlsSource tls,
               Options options = {});

} // namespace http
