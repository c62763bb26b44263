// A loopback HTTP server for timing benchmarks: it answers each request with
// a chunked NDJSON body in two writes, noting the time just before the
// second, so a benchmark can measure from a known byte on the wire to the
// event it causes. Connections are served one after another and closed.
// Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace bench {

class TimedServer {
public:
  using Clock = std::chrono::steady_clock;

  TimedServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("no loopback listener");
    port_ = ntohs(address.sin_port);
  }
  ~TimedServer() { close(listener_); }
  TimedServer(const TimedServer&) = delete;
  TimedServer& operator=(const TimedServer&) = delete;

  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

  // Serves one request: the head, `before` (when not empty), then `hold()`
  // (a pause, or a wait until the client has read `before`), then the time
  // noted and `after`. Each text is one chunk of whole lines.
  Clock::time_point serve_one(std::string_view before, const std::function<void()>& hold,
                              std::string_view after) {
    int connection = accept(listener_, nullptr, nullptr);
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    // The body (its length is in the head) may still be arriving; it is not needed.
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

private:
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
  int listener_ = -1;
  int port_ = 0;
};

} // namespace bench
