/*
 * Speaks HTTP/1.1 over bare IPv4 sockets, so tests control the bytes they send and can see how a
 * connection ends. Incoming bytes collect in buffer_: fill appends to it, and the read methods cut
 * their part off the front, leaving the rest for the next read on that connection. fetch combines
 * these steps into one request on a fresh connection. The last two helpers take a port from a URL
 * and test whether it accepts connections.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <strings.h>

#include <fmt/format.h>

namespace support {
namespace {

// Returns a connected socket that the caller must close, or -1 after closing it on failure. An
// address in from fixes the local end; one in to replaces the loopback target.
int connect_loopback(std::uint16_t port, const char* from = nullptr, const char* to = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (from) {
    // Zeroing leaves the port at 0, so the system picks a free one and only the address is fixed.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // inet_pton overwrites the loopback address set above, and it must succeed before connect is
  // tried.
  if ((to && ::inet_pton(AF_INET, to, &addr.sin_addr) != 1) ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

} // namespace

// Ignores case and returns the first match when a header is repeated. Sizes are compared first
// because strncasecmp alone would accept a mere prefix.
std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), key.size()) == 0)
      return value;
  return std::nullopt;
}

RawConnection::RawConnection(std::uint16_t port) : fd_(connect_loopback(port)) {}

RawConnection::RawConnection(std::uint16_t port, const std::string& from, const std::string& to)
    : fd_(connect_loopback(port, from.c_str(), to.c_str())) {}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// Leaves -1 behind, so the moved-from object's destructor does not close the socket now held here.
RawConnection::RawConnection(RawConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed connection show up as an error here instead of a SIGPIPE. The
    // loop is needed because send may accept only part of the bytes.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Adds one chunk of whatever has arrived. False can mean the deadline, a close by the peer or an
// error; callers cannot tell which.
bool RawConnection::fill(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0) return false;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Must come before poll, which would wait without limit on a negative timeout.
    if (left.count() <= 0) return false;
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<RawResponse> RawConnection::read_response(bool head_request,
                                                        std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t end;
  // A timeout here leaves the partial head in buffer_, so a later call can complete it.
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(deadline)) return std::nullopt;
  RawResponse response;
  // A view into buffer_, valid only until the buffer changes. Everything needed from the head is
  // therefore copied before the erase below.
  std::string_view head(buffer_.data(), end);
  auto line_end = head.find("\r\n");
  response.status_line = std::string(head.substr(0, line_end));
  // In "HTTP/1.1 200 OK" the code fills positions 9 to 11, so the line needs at least 12
  // characters. A shorter one leaves status at its initial value.
  if (response.status_line.size() >= 12)
    std::from_chars(response.status_line.data() + 9, response.status_line.data() + 12,
                    response.status);
  // The head excludes its final line break, so the last header finds no further one; it is still
  // handled, and then the loop ends. A line without a colon is skipped.
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ')
      value.remove_prefix(1);
    response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  buffer_.erase(0, end + 4);
  // Stays 0 without a Content-Length, so the body is empty and any bytes that follow remain in
  // buffer_. A HEAD reply may state a length but carries no body, and waiting for one would only
  // time out.
  std::size_t length = 0;
  if (auto text = response.header("Content-Length"); text && !head_request)
    std::from_chars(text->data(), text->data() + text->size(), length);
  // The body gets the full timeout again, so the whole call can take about twice as long. It may
  // also come back shorter than the stated length.
  response.body = read_bytes(length, timeout);
  return response;
}

// Returns fewer than count bytes if the deadline or the end of the connection comes first, so
// callers must check the size.
std::string RawConnection::read_bytes(std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buffer_.size() < count)
    if (!fill(deadline)) break;
  std::string out = buffer_.substr(0, count);
  buffer_.erase(0, out.size());
  return out;
}

bool RawConnection::closed_by_peer(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return true;
  const auto before = buffer_.size();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Looks at least once, so a zero time-out asks without waiting.
  do {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    // Waits at most 50 ms a round, and the lower bound keeps a passed deadline from becoming an
    // endless wait.
    const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<long>(left.count(), 0, 50)));
    if (ready <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // A close counts only if no bytes arrived during this call: a reply followed by a close gives
    // false. Bytes buffered earlier do not matter, and a reset counts as a close.
    if (n <= 0) return buffer_.size() == before;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::string RawConnection::read_until_close(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Ends on a close, an error or the deadline alike, so the returned text does not prove that the
  // peer closed.
  while (fill(deadline)) {
  }
  return std::exchange(buffer_, {});
}

std::string request(std::string_view method, std::string_view target, std::uint16_t port,
                    std::string_view extra) {
  return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", method, target, port, extra);
}

std::optional<RawResponse> fetch(std::uint16_t port, std::string_view method,
                                 std::string_view target, std::string_view extra) {
  RawConnection connection(port);
  if (!connection.connected() || !connection.send(request(method, target, port, extra)))
    return std::nullopt;
  return connection.read_response(method == "HEAD");
}

std::uint16_t url_port(std::string_view url) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!url.starts_with(kPrefix)) return 0;
  url.remove_prefix(kPrefix.size());
  std::uint16_t port = 0;
  std::from_chars(url.data(), url.data() + url.size(), port);
  return port;
}

// Any failure to connect counts as a refusal, including one to create the socket.
bool refuses(std::uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return true;
  ::close(fd);
  return false;
}

} // namespace support
