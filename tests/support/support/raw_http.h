// A raw HTTP/1.1 client on loopback for testing our servers byte for byte:
// what is written is exactly what the test says, and the answer is read as
// it arrives on the wire. Every read has a time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

struct RawResponse {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers; // in wire order
  std::string body;
  // The first header of that name (any case).
  std::optional<std::string> header(std::string_view name) const;
};

class RawConnection {
public:
  // Connects to 127.0.0.1:port; `connected()` says whether it worked.
  explicit RawConnection(std::uint16_t port);
  // From another loopback address ("127.0.0.2"), to 127.0.0.1 or `to`.
  RawConnection(std::uint16_t port, const std::string& from, const std::string& to = "127.0.0.1");
  ~RawConnection();
  RawConnection(RawConnection&& other) noexcept;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Reads one response: the head, then Content-Length bytes (none when
  // `head_request` or no Content-Length). Nothing on time-out or a closed
  // connection before a whole head.
  std::optional<RawResponse>
  read_response(bool head_request = false,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads up to `count` bytes of body (after the head was read).
  std::string read_bytes(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the peer closes (end of file or reset) within the time-out,
  // without sending anything more.
  bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // What arrived before the peer closed (or the time-out).
  std::string read_until_close(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
  // Fills the buffer with at least one more byte; false on close or time-out.
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buffer_;
};

// "GET {target} HTTP/1.1" with Host 127.0.0.1:{port} and `extra` header lines.
std::string request(std::string_view method, std::string_view target, std::uint16_t port,
                    std::string_view extra = "");

// One request on a fresh connection.
std::optional<RawResponse> fetch(std::uint16_t port, std::string_view method,
                                 std::string_view target, std::string_view extra = "");

// The port of an address "http://127.0.0.1:{port}/..."; 0 for another form.
std::uint16_t url_port(std::string_view url);

// True when a connection to the port is refused.
bool refuses(std::uint16_t port);

} // namespace support
