// A TLS client for tests of our TLS servers: connects from a chosen local
// address, checks no certificate, writes exactly the bytes given and reads
// the answer as it arrives. Every read has a time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace support {

// A throw-away self-signed certificate for `name` (an IP address or a DNS
// name), made with `openssl req -x509`.
struct TestCert {
  TempDir dir{"corvanthis-cert"};
  std::filesystem::path cert = dir / "c.crt", key = dir / "c.key";
  explicit TestCert(const std::string& name = "127.0.0.1");
};

struct TlsOptions {
  std::string from = "127.0.0.1";
  std::string to = "127.0.0.1";
  // SO_RCVBUF before connecting; 0 keeps the system's.
  int receive_buffer = 0;
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
};

class TlsConnection {
public:
  // Connects and shakes hands; `ok()` says whether both worked.
  TlsConnection(std::uint16_t port, TlsOptions options = {});
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  bool ok() const;
  bool send(std::string_view bytes);
  // At most `count` bytes as they arrive; empty on close or time-out.
  std::string read_some(std::size_t count);
  // One response: the head, then a Content-Length or chunked body (decoded).
  std::optional<RawResponse> read_response();
  // The same in two steps: the head alone, then its body.
  std::optional<RawResponse> read_head();
  bool read_body(RawResponse& response);

private:
  struct State;
  std::unique_ptr<State> state_;
};

// "GET {target}" with a bearer token when given, on a fresh connection; the
// response, or nothing.
std::optional<RawResponse> tls_get(std::uint16_t port, std::string_view target,
                                   std::string_view token = "", TlsOptions options = {});

} // namespace support
