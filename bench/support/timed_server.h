// Loopback HTTP servers of our own for benchmarks. `TimedServer` answers each
// request with a chunked NDJSON body in two writes, noting the time just
// before the second, so a benchmark can measure from a known byte on the wire
// to the event it causes. Connections are served one after another and
// closed. Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace bench {

// A loopback listener for servers of our own, fast enough not to be what a
// benchmark measures: each request is read whole, then answered by the caller.
class Loopback {
public:
  Loopback() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("no loopback listener");
    port_ = ntohs(address.sin_port);
  }
  ~Loopback() { close(listener_); }
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // Ends a blocked accept().
  void stop() { shutdown(listener_, SHUT_RDWR); }

  // The next connection with its request read (head and body), or -1.
  int accept_request() {
    int connection = accept(listener_, nullptr, nullptr);
    if (connection < 0) return -1;
    std::string request;
    char buffer[4096];
    std::size_t head_end = std::string::npos, length = 0;
    for (;;) {
      if (head_end == std::string::npos && (head_end = request.find("\r\n\r\n")) != request.npos) {
        head_end += 4;
        std::string lower = request.substr(0, head_end);
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        if (auto at = lower.find("content-length:"); at != std::string::npos)
          length = std::stoul(lower.substr(at + 15));
      }
      // Unread request bytes at close would reset the connection under the reply.
      if (head_end != std::string::npos && request.size() >= head_end + length) break;
      ssize_t n = read(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    return connection;
  }

  static std::string chunk(std::string_view data) {
    return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
  }
  static void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = write(fd, data.data(), data.size());
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

private:
  int listener_ = -1;
  int port_ = 0;
};

class TimedServer : public Loopback {
public:
  using Clock = std::chrono::steady_clock;

  // Serves one request: the head, `before` (when not empty), then `hold()`
  // (a pause, or a wait until the client has read `before`), then the time
  // noted and `after`. Each text is one chunk of whole lines.
  Clock::time_point serve_one(std::string_view before, const std::function<void()>& hold,
                              std::string_view after) {
    int connection = accept_request();
    write_all(connection, "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\n"
                          "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    if (!before.empty()) write_all(connection, chunk(before));
    hold();
    const auto marked = Clock::now();
    write_all(connection, chunk(after));
    write_all(connection, "0\r\n\r\n");
    close(connection);
    return marked;
  }
};

} // namespace bench
