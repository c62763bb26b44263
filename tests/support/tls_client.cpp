/*
 * A blocking HTTP-over-TLS client on an IPv4 socket, with one receive buffer between OpenSSL and
 * the parsing. fill() alone reads from the TLS session; the line, byte-count and read_some paths
 * take their data from the buffer it appends to, so bytes that arrive beyond a head stay there for
 * the body or the next response. The constructor does all the set-up, and later calls must follow
 * the stream: a head, then its body, then the next head. tls_get runs that sequence once on its
 * own connection.
 */
#include "support/tls_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <charconv>
#include <strings.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "support/process.h"

namespace support {

TestCert::TestCert(const std::string& name) {
  auto made = run_process(
      {"/usr/bin/env", "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(), "-out", cert.string(),
       "-days", "2", "-subj", "/CN=" + name, "-addext",
       "subjectAltName=" + std::string(name[0] >= '0' && name[0] <= '9' ? "IP:" : "DNS:") + name});
  EXPECT_EQ(made.exit_code, 0) << made.err;
}

struct TlsConnection::State {
  int fd = -1;
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
  bool ok = false;
  std::string buffer;

  // The constructor can return at several points, so each handle is tested. SSL_set_fd does not
  // hand over the descriptor, which is why it is closed here, after the session that uses it.
  ~State() {
    if (ssl) SSL_free(ssl);
    if (context) SSL_CTX_free(context);
    if (fd >= 0) ::close(fd);
  }
  // At least one more byte into the buffer; false on close or time-out.
  bool fill(std::size_t most = 16384) {
    // ok turns true only after a finished handshake, so past this line ssl is not null.
    if (!ok) return false;
    char chunk[16384];
    const int n = SSL_read(ssl, chunk, static_cast<int>(std::min(most, sizeof chunk)));
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  // A line ending in CRLF, without it.
  std::optional<std::string> line() {
    std::size_t end;
    // The search starts over after each fill, which finds a CRLF whose two characters came in
    // separate reads.
    while ((end = buffer.find("\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    std::string text = buffer.substr(0, end);
    buffer.erase(0, end + 2);
    return text;
  }
  // Exactly `count` bytes or nothing; when the stream ends early, what did arrive stays in the
  // buffer.
  std::optional<std::string> bytes(std::size_t count) {
    while (buffer.size() < count)
      if (!fill()) return std::nullopt;
    std::string text = buffer.substr(0, count);
    buffer.erase(0, count);
    return text;
  }
};

TlsConnection::TlsConnection(std::uint16_t port, TlsOptions options)
    : state_(std::make_unique<State>()) {
  auto& s = *state_;
  s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return;
  if (options.receive_buffer > 0)
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer,
                 sizeof options.receive_buffer);
  // Set before connecting, so the limits cover the handshake too. 1500 ms becomes 1 s and 500000
  // µs; a time-out of 0 would mean no limit at all.
  const auto ms = options.timeout.count();
  timeval timeout{.tv_sec = ms / 1000, .tv_usec = (ms % 1000) * 1000};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // The local port stays 0, so the system picks a free one and only the source address is fixed.
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  if (::inet_pton(AF_INET, options.from.c_str(), &local.sin_addr) != 1 ||
      ::inet_pton(AF_INET, options.to.c_str(), &remote.sin_addr) != 1 ||
      ::bind(s.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(s.fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
    return;
  s.context = SSL_CTX_new(TLS_client_method());
  if (!s.context) return;
  s.ssl = SSL_new(s.context);
  if (!s.ssl) return;
  SSL_set_fd(s.ssl, s.fd);
  s.ok = SSL_connect(s.ssl) == 1;
}

TlsConnection::~TlsConnection() = default;

bool TlsConnection::ok() const {
  return state_->ok;
}

// On false a first part of the bytes may already have been sent.
bool TlsConnection::send(std::string_view bytes) {
  if (!state_->ok) return false;
  while (!bytes.empty()) {
    const int n = SSL_write(state_->ssl, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string TlsConnection::read_some(std::size_t count) {
  auto& s = *state_;
  // Bytes left over from earlier reads go out first, without waiting on the socket, even if they
  // are fewer than `count`.
  if (s.buffer.empty() && !s.fill(count)) return "";
  std::string text = s.buffer.substr(0, count);
  s.buffer.erase(0, text.size());
  return text;
}

std::optional<RawResponse> TlsConnection::read_response() {
  auto response = read_head();
  if (!response || !read_body(*response)) return std::nullopt;
  return response;
}

std::optional<RawResponse> TlsConnection::read_head() {
  auto& s = *state_;
  RawResponse response;
  auto status = s.line();
  // Twelve characters reach just past the code: in "HTTP/1.1 200" the digits stand at 9 to 11.
  if (!status || status->size() < 12) return std::nullopt;
  response.status_line = *status;
  std::from_chars(status->data() + 9, status->data() + 12, response.status);
  while (true) {
    auto line = s.line();
    if (!line) return std::nullopt;
    if (line->empty()) break;
    const auto colon = line->find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string value = line->substr(colon + 1);
    // For a blank value find_first_not_of gives npos, and the erase then clears the whole string.
    value.erase(0, value.find_first_not_of(' '));
    response.headers.emplace_back(line->substr(0, colon), std::move(value));
  }
  return response;
}

bool TlsConnection::read_body(RawResponse& response) {
  auto& s = *state_;
  // Content-Length wins when both headers are present. With neither, the body is left as it is and
  // the result is true, as for a 204.
  if (auto length = response.header("content-length")) {
    auto body = s.bytes(std::stoul(*length));
    if (!body) return false;
    response.body = std::move(*body);
  } else if (auto framing = response.header("transfer-encoding");
             framing && ::strcasecmp(framing->c_str(), "chunked") == 0) {
    while (true) {
      auto size_line = s.line();
      if (!size_line) return false;
      std::size_t size = 0;
      std::from_chars(size_line->data(), size_line->data() + size_line->size(), size, 16);
      // The two extra bytes are the CRLF after the data: a size line "1a" means 26, so 28 bytes
      // are taken and 26 kept. The final "0" chunk takes its empty line the same way, which leaves
      // the buffer at the start of the next response.
      auto chunk = s.bytes(size + 2);
      if (!chunk) return false;
      if (size == 0) break;
      response.body += chunk->substr(0, size);
    }
  }
  return true;
}

std::optional<RawResponse> tls_get(std::uint16_t port, std::string_view target,
                                   std::string_view token, TlsOptions options) {
  TlsConnection c(port, std::move(options));
  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n", target);
  if (!token.empty()) request += fmt::format("Authorization: Bearer {}\r\n", token);
  request += "\r\n";
  if (!c.send(request)) return std::nullopt;
  return c.read_response();
}

} // namespace support
