// TLS server configurations for our HTTP server: a certificate chain and one
// private key from PEM files, TLS 1.2 or later, and "http/1.1" as the only
// application protocol offered (a client that asks for h2 alone gets none).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace http {

// Every certificate of `cert` as the chain and the one key of `key`; the
// error names what could not be read (the TLS library's reason).
std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string>
load_tls(const std::filesystem::path& cert, const std::filesystem::path& key);

} // namespace http
