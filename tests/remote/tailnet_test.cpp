// The phone server on the tailnet address, in a network namespace whose
// loopback carries 100.100.1.1 (see in_tailnet.sh): it listens on that
// address alone, presents Tailscale's certificate, refuses other peers,
// stops at once, and renews its certificate.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <openssl/x509.h>

#include <sys/socket.h>

#include <thread>

#include "phone.h"

namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
using tcp = net::ip::tcp;

const auto kTailnet = net::ip::make_address("100.100.1.1");
constexpr std::uint16_t kPort = 47821;
const std::string kName = "box.tail0.ts.net";

// One TLS connection held open by the test; reads time out after 3 s.
struct Connection {
  // The stream refers to both io and context, so they are declared first and destroyed last.
  net::io_context io;
  net::ssl::context context{net::ssl::context::tls_client};
  net::ssl::stream<tcp::socket> stream{io, context};

  bool open() {
    boost::system::error_code ec;
    stream.lowest_layer().connect({kTailnet, kPort}, ec);
    if (ec) return false;
    timeval timeout{.tv_sec = 3, .tv_usec = 0};
    ::setsockopt(stream.lowest_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout,
                 sizeof timeout);
    // The server name travels in the first handshake message, so it has to be set before the
    // handshake starts.
    SSL_set_tlsext_host_name(stream.native_handle(), kName.c_str());
    stream.handshake(net::ssl::stream_base::client, ec);
    return !ec;
  }
  // The server certificate's DER bytes.
  std::string certificate() {
    // This call takes a reference of its own, which X509_free gives back below.
    X509* cert = SSL_get1_peer_certificate(stream.native_handle());
    if (!cert) return "";
    // A null pointer makes i2d_X509 allocate the buffer itself, so it must be released with
    // OPENSSL_free. A result of zero or less yields an empty string.
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    std::string bytes(reinterpret_cast<char*>(der), n > 0 ? n : 0);
    OPENSSL_free(der);
    X509_free(cert);
    return bytes;
  }
  // The status of GET /api/me on this connection, 0 when it failed.
  int me() {
    boost::system::error_code ec;
    const std::string request = "GET /api/me HTTP/1.1\r\nHost: " + kName + "\r\n\r\n";
    net::write(stream, net::buffer(request), ec);
    std::string head;
    char c;
    // The head is read one byte at a time so that no body byte is swallowed with it. Reading stops
    // at the blank line, on an error or at 65536 bytes.
    while (!ec && !head.ends_with("\r\n\r\n") && head.size() < 65536) {
      if (stream.read_some(net::buffer(&c, 1), ec) == 1) head += c;
    }
    if (ec) return 0;
    // The header name is matched in lower case only, and 16 is the length of "content-length: ".
    // Without the header the body is taken as empty.
    const auto length = head.find("content-length: ");
    std::size_t size = length == std::string::npos ? 0 : std::stoul(head.substr(length + 16));
    // Reading the whole body leaves the connection at the start of the next reply, so it can be
    // used again.
    std::string body(size, '\0');
    net::read(stream, net::buffer(body), ec);
    // The status begins at offset 9, after "HTTP/1.1 ": "HTTP/1.1 401" gives 401.
    return ec ? 0 : std::stoi(head.substr(9, 3));
  }
  // True when the server ends the connection (a read fails before the time-out).
  bool dropped() {
    boost::system::error_code ec;
    char c;
    const auto start = std::chrono::steady_clock::now();
    stream.read_some(net::buffer(&c, 1), ec);
    // Both parts are needed: a byte that arrives clears the error and gives false, and so does an
    // error that comes only after 2.5 seconds.
    return ec && std::chrono::steady_clock::now() - start < 2500ms;
  }
};

// Only an active refusal counts. A connection that succeeds, or fails in some other way, returns
// false.
bool refuses() {
  net::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({kTailnet, kPort}, ec);
  return ec == net::error::connection_refused;
}

// Outside a namespace of its own (see in_tailnet.sh) the test skips.
#define NEED_TAILNET()                                                                             \
  if (std::getenv("CORVANTHIS_NO_TAILNET")) GTEST_SKIP() << "no network namespace"

struct Tailnet : phone::Service {
  Tailnet() {
    // The name is supplied with a closing dot, and the address file below with a newline. The
    // status is expected to show both without them.
    running(kName + ".");
    file("ip", "100.100.1.1\n");
  }
  // The arguments go to the process as a list, with env finding curl on the PATH. The limit of 10
  // seconds keeps a stuck server from hanging the test.
  support::ProcessResult curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/env", "curl", "-s", "--max-time", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return support::run_process(argv);
  }
  std::string cert_file() { return (env.t.app.data_dir / "remote" / (kName + ".crt")).string(); }
  // A pairing link, and the answer to pairing with its secret.
  struct Paired {
    std::string link;
    phone::Reply reply;
  };
  Paired pair() {
    // The command's answer has five characters before its JSON, which substr(5) skips. The link
    // carries the secret after its '#'.
    const std::string link = types::Json::parse(env.call("remote_pair_start", {}).substr(5))["url"];
    auto reply =
        phone::send(kPort,
                    {.method = "POST",
                     .path = "/api/pair",
                     .body = types::dump(types::Json{{"secret", link.substr(link.find('#') + 1)}})},
                    "100.100.1.1");
    return {link, std::move(reply)};
  }
};

// Four views of one running server: its own status, the system's list of listeners, a client that
// checks the certificate, and a peer from outside the tailnet.
TEST(Tailnet, ServesTheTailnetAddressAloneWithTheTailscaleCertificate) {
  NEED_TAILNET();
  Tailnet s;
  auto info = s.turn(true);
  EXPECT_EQ(
      types::dump(info["status"]),
      R"({"state":"running","url":"https://box.tail0.ts.net:47821","host":"box.tail0.ts.net","ip":"100.100.1.1","port":47821})");
  auto rows = s.env.activity();
  EXPECT_NE(std::find(rows.begin(), rows.end(), "info remote Remote is on."), rows.end());

  // With -H there is no heading, so each output line is one listening TCP socket. Exactly one
  // newline means nothing else listens in this namespace.
  auto listeners = support::run_process({"/usr/bin/env", "ss", "-Hltn"});
  EXPECT_EQ(std::count(listeners.out.begin(), listeners.out.end(), '\n'), 1) << listeners.out;
  EXPECT_NE(listeners.out.find("100.100.1.1:47821"), std::string::npos) << listeners.out;

  // curl checks the certificate against the server's own file under the real host name, with
  // --resolve standing in for DNS. The client offers HTTP/2, yet "401 1.1" is expected: HTTP/1.1
  // is spoken, and the peer is admitted but has no token.
  auto verified = s.curl({"--http2", "--resolve", "box.tail0.ts.net:47821:100.100.1.1", "--cacert",
                          s.cert_file(), "-o", "/dev/null", "-w", "%{http_code} %{http_version}",
                          "https://box.tail0.ts.net:47821/api/me"});
  EXPECT_EQ(verified.out, "401 1.1") << verified.err;

  auto loopback =
      s.curl({"-k", "-i", "--interface", "127.0.0.1", "https://100.100.1.1:47821/api/me"});
  EXPECT_TRUE(loopback.out.starts_with("HTTP/1.1 403")) << loopback.out << loopback.err;
  EXPECT_EQ(loopback.out.find("strict-transport-security"), std::string::npos);
  EXPECT_TRUE(loopback.out.ends_with("\r\n\r\n")) << "an empty body";

  auto paired = s.pair();
  EXPECT_TRUE(paired.link.starts_with("https://box.tail0.ts.net:47821/pair#")) << paired.link;
  EXPECT_EQ(paired.reply.status, 200) << paired.reply.body;
  s.turn(false);
}

// The phone at 100.100.1.2 beside 64 held handshakes of peers the guard
// refuses, which share a room of their own.
TEST(Tailnet, RefusedPeersHoldingHandshakesLeaveThePhoneItsRoom) {
  NEED_TAILNET();
  Tailnet s;
  s.turn(true);
  auto paired = s.pair().reply;
  ASSERT_EQ(paired.status, 200) << paired.body;
  const std::string token = paired.json()["token"];
  // No reply becomes 0, so a connection that finds no room fails the comparison with 200.
  auto me = [&](const std::string& from) {
    auto reply = support::tls_get(kPort, "/api/me", token, {.from = from, .to = "100.100.1.1"});
    return reply ? reply->status : 0;
  };
  // Checked before the handshakes are held, so that a later failure can be put down to them.
  ASSERT_EQ(me("100.100.1.2"), 200);
  {
    // The held handshakes live as long as this block, and every request that must get through is
    // made inside it.
    phone::HeldHandshakes held(kPort, "100.100.1.1");
    // The pause gives the handshakes time to reach the server and occupy their places.
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(me("100.100.1.2"), 200) << i;
    auto newcomer =
        support::tls_get(kPort, "/api/me", "", {.from = "100.100.1.3", .to = "100.100.1.1"});
    ASSERT_TRUE(newcomer) << "a tailnet peer never seen";
    // 401 rather than silence shows that the new peer completed a handshake and was answered,
    // though it has no token.
    EXPECT_EQ(newcomer->status, 401);
  }
  s.turn(false);
}

TEST(Tailnet, APortInUseIsNamed) {
  NEED_TAILNET();
  Tailnet s;
  net::io_context io;
  // The acceptor binds and listens in its constructor, so the port is taken before Remote is
  // tried, and stays taken until the test ends.
  tcp::acceptor other(io, {kTailnet, kPort});
  EXPECT_EQ(
      s.message(),
      "Port 47821 on 100.100.1.1 is already in use by another program, so Remote cannot start.");
}

TEST(Tailnet, TurningOffDropsConnectionsAtOnceAndWithdrawsTheCode) {
  NEED_TAILNET();
  Tailnet s;
  ASSERT_EQ(s.turn(true)["status"]["state"], "running");
  // The code is made while the server runs and kept for use after it has been turned off and on
  // again.
  const std::string shown =
      types::Json::parse(s.env.call("remote_pair_start", {}).substr(5))["url"];
  Connection open;
  ASSERT_TRUE(open.open());
  // An answered request proves that the connection works, so the drop seen later is due to turning
  // off.
  EXPECT_EQ(open.me(), 401);

  auto info = s.turn(false);
  // The off status has the state alone, with no leftover address, host or port.
  EXPECT_EQ(info["status"], types::Json({{"state", "off"}}));
  EXPECT_TRUE(open.dropped());
  // The established connection and new ones are checked separately, as closing one does not imply
  // refusing the other.
  EXPECT_TRUE(refuses());
  auto rows = s.env.activity();
  EXPECT_NE(std::find(rows.begin(), rows.end(), "info remote Remote is off."), rows.end());

  ASSERT_EQ(s.turn(true)["status"]["state"], "running");
  auto late =
      phone::send(kPort,
                  {.method = "POST",
                   .path = "/api/pair",
                   .body = types::dump(types::Json{{"secret", shown.substr(shown.find('#') + 1)}})},
                  "100.100.1.1");
  // The server is running again, so 403 speaks about the old secret and not about a closed port.
  EXPECT_EQ(late.status, 403);
  s.turn(false);
}

TEST(Tailnet, ARenewedCertificateMeetsTheNextHandshake) {
  NEED_TAILNET();
  // The one-second period is set before the server starts and is short enough for a renewal to
  // fall within the wait below.
  remote::set_renewal_period(1s);
  Tailnet s;
  ASSERT_EQ(s.turn(true)["status"]["state"], "running");
  Connection first;
  ASSERT_TRUE(first.open());
  const std::string before = first.certificate();
  // An empty value here would make any later certificate look renewed.
  ASSERT_FALSE(before.empty());

  std::string after = before;
  // Up to 100 rounds of 100 ms give about ten seconds. Each round opens a fresh connection, since
  // the first keeps the certificate it began with, and a failed handshake leaves after unchanged
  // for another try.
  for (int i = 0; i < 100 && after == before; ++i) {
    std::this_thread::sleep_for(100ms);
    Connection next;
    if (next.open()) after = next.certificate();
  }
  EXPECT_NE(after, before) << "a new handshake presents the renewed certificate";
  EXPECT_EQ(first.me(), 401) << "the open connection goes on with its own";
  s.turn(false);
}

} // namespace
