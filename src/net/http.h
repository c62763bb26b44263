// The program's one HTTP client, on libcurl with OpenSSL.
//
// One `Client` is shared by the whole program; any number of threads may send
// over it at once. `send` blocks its thread until the exchange ends, so callers
// run it on a worker. Every request sets its own limits; the client adds only
// a 15-second connect time-out, and a cap on every reply body it keeps. Proxies come from the
// environment (http_proxy, https_proxy, no_proxy). Nothing is retried and nothing is logged:
// headers never leave the client except on the wire.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

using Headers = std::vector<std::pair<std::string, std::string>>;

enum class Method { Get, Post, Put, Delete };

// The status line and headers of the final reply (redirects followed).
struct Head {
  int status = 0;
  Headers headers = {};
  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Request {
  Method method = Method::Get;
  std::string url;
  Headers headers = {}; // sent in order
  std::optional<std::string> body = {};
  // The whole exchange, from connecting until the body has been read.
  std::optional<std::chrono::milliseconds> timeout = {};
  // Longest wait for the next bytes of the reply (head or body), counted from
  // the start and from each arrival.
  std::optional<std::chrono::milliseconds> idle_timeout = {};
  // Looked at while waiting, at least every 100 ms; raising it ends the
  // exchange with `ErrorKind::Cancelled`.
  const std::atomic<bool>* cancel = nullptr;
  // Streaming: called once when the final head has arrived, then with each
  // body chunk as it arrives (the body is then not kept in the response).
  // Returning false from either ends the exchange with `ErrorKind::Cancelled`.
  std::function<bool(const Head&)> on_head = {};
  std::function<bool(std::string_view)> on_body = {};
  // A body kept in the response (no `on_body`) longer than this ends the
  // exchange with `ErrorKind::TooLarge`, and what was read is given back.
  std::size_t max_body = std::size_t{64} << 20;
  // Off: a redirect is the final reply.
  bool follow_redirects = true;
  // Ignores every proxy, the environment's included.
  bool no_proxy = false;
  std::optional<std::string> user_agent = {};
  // Fixed name resolution, "host:port:address[,address...]" each.
  std::vector<std::string> resolve = {};
  // Certificates to trust instead of the system's (a test's own authority).
  std::optional<std::string> ca_file = {};
};

struct Response {
  Head head = {};
  std::string body = {}; // empty when the request streamed through on_body
  int status() const { return head.status; }
};

enum class ErrorKind {
  Connect, // nothing could be reached (refused, unresolved, TLS handshake, connect time-out)
  Timeout, // a request limit ran out
  Cancelled,
  Invalid,  // the request could not be built (bad URL, header with a line break)
  TooLarge, // the reply body is longer than the request's `max_body`
  Other,
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  // The client's description; never contains the request URL.
  std::string message = {};
  // The innermost cause (the system's text for a socket error), else `message`.
  std::string cause = {};
  // A time limit ran out: every `Timeout`, and a `Connect` that timed out.
  bool timed_out = false;
  // The failure came after the reply's head had arrived, while reading the body.
  bool in_body = false;
  // The head when it had arrived (status 0 otherwise).
  Head head = {};
};

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{15'000};
};

class Client {
public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::expected<Response, Error> send(const Request& request);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "404 Not Found"; a code without a standard phrase is written alone.
std::string status_text(int status);

} // namespace net
