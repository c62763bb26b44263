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

namespace http {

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

// Answers one request; may be called from any thread, exactly once.
using Respond = std::move_only_function<void(Response)>;
using Handler = std::function<void(Request, Respond)>;

// Sends every request to its handler. The preview servers need a single
// catch-all handler; routes by path come with the servers that need them.
class Router {
public:
  explicit Router(Handler fallback) : fallback_(std::move(fallback)) {}
  void dispatch(Request request, Respond respond) const;

private:
  Handler fallback_;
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
};

// Serves on `listener` (bound and listening, on `io`) until `stop` stops:
// then the listener closes at once, idle connections close, and a response
// in progress is completed before its connection closes. Returns at once;
// the server runs on `io`.
void serve(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor listener,
           std::shared_ptr<const Router> router, rt::StopReceiver stop, Options options = {});

} // namespace http
