/*
 * Builds the server-side TLS context from a certificate chain and a private key, and answers the
 * protocol choice made during a handshake. load_tls stops at the first step that fails and returns
 * its message, so a context comes back only when fully configured. select_protocol is installed on
 * it and runs later, inside handshakes.
 */
#include "http/tls.h"

#include <boost/asio/ssl/context.hpp>

#include <openssl/ssl.h>

#include <fmt/format.h>

namespace http {
namespace {

// ALPN wire format: a length byte, then that many characters, here 8 for "http/1.1". There is no
// terminating zero, so sizeof gives the exact 9 bytes.
constexpr unsigned char kProtocols[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int select_protocol(SSL*, const unsigned char** out, unsigned char* out_length,
                    const unsigned char* offered, unsigned int offered_length, void*) {
  // Kept local because OpenSSL may set the pointer even when nothing matches; `out` is written
  // only after a real match. Without one, NOACK lets the handshake go on with no protocol agreed.
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_length, kProtocols, sizeof kProtocols, offered,
                            offered_length) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

} // namespace

std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string>
load_tls(const std::filesystem::path& cert, const std::filesystem::path& key) {
  namespace ssl = boost::asio::ssl;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                       ssl::context::single_dh_use);
  // TLS 1.2 offers forward-secret AEAD suites only, in our order; TLS 1.3
  // keeps OpenSSL's own suites.
  if (SSL_CTX_set_cipher_list(context->native_handle(), "ECDHE+AESGCM:ECDHE+CHACHA20") != 1)
    return std::unexpected(std::string("the TLS ciphers could not be set"));
  // Without this option OpenSSL would follow the client's order of ciphers.
  SSL_CTX_set_options(context->native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  boost::system::error_code ec;
  context->use_certificate_chain_file(cert.string(), ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", cert.string(), ec.message()));
  context->use_private_key_file(key.string(), ssl::context::pem, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", key.string(), ec.message()));
  if (SSL_CTX_check_private_key(context->native_handle()) != 1)
    return std::unexpected(std::string("the key does not belong to the certificate"));
  SSL_CTX_set_alpn_select_cb(context->native_handle(), select_protocol, nullptr);
  return context;
}

} // namespace http
