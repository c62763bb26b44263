#include "http/server.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <fmt/format.h>

#include "http/crowd.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

namespace http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;

std::string head_text(const Response& response) {
  std::string text = "HTTP/1.1 ";
  text += std::to_string(response.status);
  text += ' ';
  text += reason(response.status).value_or("Unknown");
  text += "\r\n";
  for (const auto& [name, value] : response.headers) {
    text += name;
    text += ": ";
    text += value;
    text += "\r\n";
  }
  text += "\r\n";
  return text;
}

std::optional<std::uint64_t> content_length(const Response& response) {
  auto value = response.header("Content-Length");
  if (!value) return std::nullopt;
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

// The two transports: plain TCP, and TLS over TCP.
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One connection: (for TLS, a handshake first) reads a request, hands it to
// the router, writes the response, and goes on while the connection is kept
// alive. Every member is touched only on the connection's strand.
template <class S> class Connection : public std::enable_shared_from_this<Connection<S>> {
public:
  // `context` is the TLS configuration (TLS only), held for the connection's life.
  Connection(tcp::socket socket, std::shared_ptr<const Router> router, rt::StopReceiver stop,
             rt::Permit permit, const Options& options,
             std::shared_ptr<net::ssl::context> context = nullptr)
      : context_(std::move(context)), stream_(make_stream(std::move(socket), context_.get())),
        router_(std::move(router)), stop_(std::move(stop)), permit_(std::move(permit)),
        options_(options), handshake_timer_(stream_.get_executor()) {
    beast::error_code ec;
    peer_ = lowest().socket().remote_endpoint(ec);
  }

  // Joins the server's crowd; returns the closers of those displaced.
  std::vector<Crowd::Closer> join(std::shared_ptr<Crowd> crowd) {
    crowd_ = std::move(crowd);
    auto [id, displaced] = crowd_->join(peer_.address(), closer());
    id_ = id;
    return std::move(displaced);
  }

  Crowd::Closer closer() {
    return [weak = this->weak_from_this(), executor = stream_.get_executor()] {
      net::post(executor, [weak] {
        if (auto self = weak.lock()) self->close();
      });
    };
  }

  void start() {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      self->subscription_ = self->stop_.on_stop([weak = self->weak_from_this()] {
        if (auto c = weak.lock()) net::post(c->stream_.get_executor(), [c] { c->on_stop(); });
      });
      if (self->closed_) return;
      if constexpr (std::is_same_v<S, TlsStream>) {
        if (self->crowd_) return self->await_handshake();
        self->lowest().expires_after(self->options_.request_timeout);
        self->handshake();
      } else {
        self->read_request();
      }
    });
  }

private:
  static S make_stream(tcp::socket socket, net::ssl::context* context) {
    if constexpr (std::is_same_v<S, TlsStream>)
      return S(std::move(socket), *context);
    else
      return S(std::move(socket));
  }

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void handshake() {
    stream_.async_handshake(net::ssl::stream_base::server,
                            [self = this->shared_from_this()](beast::error_code ec) {
                              self->handshake_timer_.cancel();
                              if (ec || self->closed_) return self->close();
                              // Done: it is chosen among the quiet again.
                              if (self->crowd_) self->crowd_->handshake(self->id_, false);
                              self->read_request();
                            });
  }

  // A handshake on a server open to strangers: one deadline from the accept,
  // and once its first bytes are in, it is displaced only after the quiet.
  void await_handshake() {
    const auto deadline = std::chrono::steady_clock::now() + crowd_->limits().handshake_timeout;
    lowest().expires_at(deadline);
    handshake_timer_.expires_at(deadline);
    handshake_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->close();
    });
    lowest().socket().async_wait(tcp::socket::wait_read,
                                 [self = this->shared_from_this()](beast::error_code ec) {
                                   if (ec || self->closed_) return self->close();
                                   // Readable with nothing to read: the peer left
                                   // before its first byte, and is no handshake.
                                   beast::error_code unread;
                                   if (self->lowest().socket().available(unread) == 0 || unread)
                                     return self->close();
                                   self->crowd_->handshake(self->id_, true);
                                   self->handshake();
                                 });
  }

  void heard() {
    if (crowd_) crowd_->heard(id_);
  }

  void read_request() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(options_.head_limit));
    parser_->body_limit(options_.body_limit);
    if (first_ || buffer_.size() > 0) return read_rest();
    // Between requests: wait for the next one's first bytes.
    lowest().expires_after(options_.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->close();
                              self->heard();
                              self->buffer_.commit(n);
                              self->read_rest();
                            });
  }

  // The request's whole time, and for a stranger's server a shorter one for
  // its head.
  void read_rest() {
    request_deadline_ = std::chrono::steady_clock::now() + options_.request_timeout;
    auto deadline = request_deadline_;
    if (crowd_)
      deadline =
          std::min(deadline, std::chrono::steady_clock::now() + crowd_->limits().head_timeout);
    lowest().expires_at(deadline);
    parse();
  }

  // Reads and parses by hand rather than with `bhttp::async_read`, so that
  // every arrival counts as heard, even bytes that do not yet complete a line.
  void read_more() {
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (self->closed_) return;
                              if (ec) return self->on_request(ec);
                              self->buffer_.commit(n);
                              self->heard();
                              self->parse();
                            });
  }

  void parse() {
    beast::error_code ec;
    while (buffer_.size() > 0 && !parser_->is_done()) {
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) {
        ec = {};
        break;
      }
      if (ec) return on_request(ec);
      if (used == 0) break;
    }
    if (parser_->is_done()) return on_request({});
    if (parser_->is_header_done()) lowest().expires_at(request_deadline_);
    read_more();
  }

  void on_request(beast::error_code ec) {
    if (closed_) return;
    bool too_large = false;
    // The limit is checked once the head is read, so the head is whole.
    if (ec == bhttp::error::body_limit && options_.oversized == Options::Oversized::Answer) {
      // The body stays unread, so the connection cannot carry another request.
      too_large = true;
    } else if (ec) {
      // A head too large or too late, a malformed request, or the peer gone.
      return close();
    }
    lowest().expires_never();
    Request request = parser_->release();
    parser_.reset();
    if (too_large) request.body().clear();
    head_only_ = request.method() == bhttp::verb::head;
    keep_alive_ = request.keep_alive() && !too_large;
    unread_body_ = too_large;
    http11_ = request.version() >= 11;
    busy_ = true;
    Incoming incoming{.request = std::move(request), .peer = peer_, .body_too_large = too_large};
    if (crowd_)
      incoming.vouch = [crowd = crowd_, id = id_](std::string_view key) { crowd->vouch(id, key); };
    router_->dispatch(
        std::move(incoming), [self = this->shared_from_this()](Response response) mutable {
          auto executor = self->stream_.get_executor();
          net::post(executor, [self = std::move(self), response = std::move(response)]() mutable {
            self->on_response(std::move(response));
          });
        });
  }

  void on_response(Response response) {
    if (closed_) return;
    expected_ = content_length(response);
    chunked_ = false;
    if (std::holds_alternative<std::unique_ptr<Stream>>(response.body) && !expected_ &&
        !response.header("Transfer-Encoding")) {
      // A stream of unknown length: framed by chunks, or by the close.
      if (http11_) {
        response.headers.emplace_back("Transfer-Encoding", "chunked");
        chunked_ = true;
      } else {
        keep_alive_ = false;
      }
    }
    head_ = head_text(response);
    head_sent_ = false;
    sent_ = 0;
    if (head_only_) {
      response.body = std::monostate{};
      chunked_ = false;
    }
    if (auto* text = std::get_if<std::string>(&response.body)) {
      text_ = std::move(*text);
      return write(text_, true);
    }
    if (auto* stream = std::get_if<std::unique_ptr<Stream>>(&response.body)) {
      body_ = std::move(*stream);
      // A chunked stream (events) shows its head before its first piece.
      if (chunked_) return write({}, false);
      return pull();
    }
    write({}, true);
  }

  void pull() {
    body_->next([self = this->shared_from_this()](Piece piece) {
      auto executor = self->stream_.get_executor();
      net::post(executor, [self = std::move(self), piece] { self->on_piece(piece); });
    });
  }

  void on_piece(Piece piece) {
    if (closed_) return;
    switch (piece.kind) {
    case Piece::Kind::Data:
      if (piece.data.empty() && chunked_) return pull(); // an empty chunk would end the body
      return write(piece.data, false);
    case Piece::Kind::End:
      // A stream that ends short of its announced length leaves the
      // response incomplete: the connection cannot be reused.
      if (expected_ && sent_ < *expected_) keep_alive_ = false;
      if (!head_sent_ || chunked_) return write({}, true);
      return finish();
    case Piece::Kind::Error:
      return close(); // the response is aborted, never shown as complete
    }
  }

  // Writes the head (once) and `data` (in a chunk when chunked; the last
  // chunk when `last`); then the next piece, or the end.
  void write(std::span<const char> data, bool last) {
    chunk_head_.clear();
    const char* tail = "";
    if (chunked_) {
      if (!data.empty()) {
        chunk_head_ = fmt::format("{:x}\r\n", data.size());
        tail = last ? "\r\n0\r\n\r\n" : "\r\n";
      } else if (last) {
        tail = "0\r\n\r\n";
      }
    }
    std::array<net::const_buffer, 4> buffers = {
        head_sent_ ? net::const_buffer() : net::buffer(head_), net::buffer(chunk_head_),
        net::const_buffer(data.data(), data.size()), net::buffer(tail, std::strlen(tail))};
    lowest().expires_after(options_.write_timeout);
    writing_ = true;
    net::async_write(stream_, buffers,
                     [self = this->shared_from_this(), size = data.size(),
                      last](beast::error_code ec, std::size_t) {
                       self->writing_ = false;
                       if (self->closed_) {
                         // Closed while writing: the body outlived the
                         // write, whose bytes it owns.
                         self->body_.reset();
                         return;
                       }
                       if (ec) return self->close();
                       self->head_sent_ = true;
                       self->sent_ += size;
                       if (last) return self->finish();
                       self->pull();
                     });
  }

  void finish() {
    body_.reset();
    text_.clear();
    busy_ = false;
    first_ = false;
    lowest().expires_never();
    if (unread_body_ && !stopping_) return drain();
    if (!keep_alive_ || stopping_) return close();
    read_request();
  }

  // After answering a request whose body was not read: ends the sending side
  // and discards what the client still sends, so that closing with unread
  // bytes does not reset the connection before the client has read the answer.
  void drain() {
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    // One deadline for the whole drain.
    lowest().expires_after(options_.request_timeout);
    discard();
  }
  void discard() {
    buffer_.clear();
    lowest().async_read_some(buffer_.prepare(64 * 1024),
                             [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                               if (ec || self->closed_) return self->close();
                               self->discard();
                             });
  }

  void on_stop() {
    stopping_ = true;
    // A response in progress is completed first (see finish), unless the
    // server stops at once.
    if (!busy_ || options_.shutdown == Options::Shutdown::Immediate) close();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    // The socket may still be reading a piece's bytes; the write's end
    // releases the body then.
    if (!writing_) body_.reset();
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close();
    handshake_timer_.cancel();
    subscription_.reset();
    permit_.release();
    if (crowd_) crowd_->leave(id_);
  }

  std::shared_ptr<net::ssl::context> context_;
  S stream_;
  std::shared_ptr<const Router> router_;
  rt::StopReceiver stop_;
  rt::StopSubscription subscription_;
  rt::Permit permit_;
  const Options options_;
  std::shared_ptr<Crowd> crowd_; // a server open to strangers only (Options::crowd)
  std::uint64_t id_ = 0;
  net::steady_timer handshake_timer_;
  std::chrono::steady_clock::time_point request_deadline_;
  Endpoint peer_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bool first_ = true, busy_ = false, stopping_ = false, closed_ = false;
  bool head_only_ = false, keep_alive_ = false, head_sent_ = false, http11_ = true;
  bool chunked_ = false, unread_body_ = false, writing_ = false;
  std::string head_, text_, chunk_head_;
  std::unique_ptr<Stream> body_;
  std::optional<std::uint64_t> expected_;
  std::uint64_t sent_ = 0;
};

// Accept failures that concern one connection or a passing shortage.
bool transient(const beast::error_code& ec) {
  namespace error = net::error;
  return ec == error::connection_aborted || ec == error::connection_reset ||
         ec == error::interrupted || ec == error::try_again || ec == error::would_block ||
         ec == error::no_descriptors || ec == error::no_buffer_space || ec == error::no_memory ||
         ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM;
}

// The accept loop; its members are touched only on its strand.
class Listener : public std::enable_shared_from_this<Listener> {
public:
  Listener(net::io_context& io, tcp::acceptor acceptor, std::shared_ptr<const Router> router,
           rt::StopReceiver stop, Options options, TlsSource tls)
      : io_(io), strand_(net::make_strand(io)), acceptor_(std::move(acceptor)),
        router_(std::move(router)), stop_(std::move(stop)), options_(std::move(options)),
        tls_(std::move(tls)), connections_(rt::Permits::make(connection_cap(options_))),
        crowd_(options_.crowd) {}

  void start() {
    // The port must refuse connections as soon as the signal stops, before
    // the strand gets to close the listener: shutting a listening socket
    // down moves it out of the listening state at once.
    subscription_ = stop_.on_stop([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        {
          // Not once the strand has closed it: the number may be reused.
          std::lock_guard lock(self->fd_mutex_);
          if (self->fd_ >= 0) ::shutdown(self->fd_, SHUT_RDWR);
        }
        net::post(self->strand_, [self] { self->close(); });
      }
    });
    net::post(strand_, [self = shared_from_this()] { self->accept(); });
  }

private:
  void accept() {
    if (!acceptor_.is_open()) return;
    acceptor_.async_accept(
        net::make_strand(io_),
        net::bind_executor(strand_,
                           [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                             self->on_accept(ec, std::move(socket));
                           }));
  }

  void on_accept(beast::error_code ec, tcp::socket socket) {
    if (!acceptor_.is_open() || stop_.stopped()) return close();
    if (!ec) {
      // Responses are written whole or a piece at a time (events): each
      // write goes out at once.
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto permit = connections_->try_take();
      std::shared_ptr<net::ssl::context> context = permit && tls_ ? tls_() : nullptr;
      if (permit && !tls_) {
        start(std::make_shared<Connection<PlainStream>>(std::move(socket), router_, stop_,
                                                        std::move(*permit), options_));
      } else if (permit && context) {
        start(std::make_shared<Connection<TlsStream>>(
            std::move(socket), router_, stop_, std::move(*permit), options_, std::move(context)));
      } else {
        beast::error_code ignored;
        socket.close(ignored); // over the cap: closed without an answer
      }
    }
    if (ec && !transient(ec)) {
      // The listener cannot go on: serving ends, and says why.
      close();
      if (options_.on_failure) options_.on_failure(ec.message());
      return;
    }
    // A failed accept of one connection is skipped.
    accept();
  }

  // With strangers, the crowd holds the limits; the permits only bound the
  // sockets whose displacement is still on its way.
  static std::size_t connection_cap(const Options& options) {
    if (!options.crowd) return options.max_connections;
    const auto& limits = options.crowd->limits();
    return 2 * (limits.total + limits.refused) + limits.phones;
  }

  template <class C> void start(std::shared_ptr<C> connection) {
    if (crowd_)
      for (auto& close : connection->join(crowd_))
        close();
    connection->start();
  }

  void close() {
    {
      std::lock_guard lock(fd_mutex_);
      beast::error_code ec;
      acceptor_.close(ec);
      fd_ = -1;
    }
    subscription_.reset();
  }

  net::io_context& io_;
  net::strand<net::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;
  std::shared_ptr<const Router> router_;
  rt::StopReceiver stop_;
  rt::StopSubscription subscription_;
  Options options_;
  TlsSource tls_;
  std::shared_ptr<rt::Permits> connections_;
  std::shared_ptr<Crowd> crowd_;
  std::mutex fd_mutex_;
  int fd_ = acceptor_.native_handle(); // -1 once closed
};

} // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (beast::iequals(key, beast::string_view(name.data(), name.size())))
      return std::string_view(value);
  return std::nullopt;
}

std::optional<std::string_view> reason(unsigned status) {
  auto text = bhttp::obsolete_reason(bhttp::int_to_status(status));
  if (text == "<unknown-status>") return std::nullopt;
  return std::string_view(text.data(), text.size());
}

void Router::dispatch(Incoming incoming, Respond respond) const {
  handler_(std::move(incoming), std::move(respond));
}

void serve(net::io_context& io, tcp::acceptor listener, std::shared_ptr<const Router> router,
           rt::StopReceiver stop, Options options) {
  std::make_shared<Listener>(io, std::move(listener), std::move(router), std::move(stop),
                             std::move(options), TlsSource())
      ->start();
}

void serve_tls(net::io_context& io, tcp::acceptor listener, std::shared_ptr<const Router> router,
               rt::StopReceiver stop, TlsSource tls, Options options) {
  std::make_shared<Listener>(io, std::move(listener), std::move(router), std::move(stop),
                             std::move(options), std::move(tls))
      ->start();
}

} // namespace http
