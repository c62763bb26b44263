/*
 * Limits the listening socket to Tailscale addresses. `parse_bind_addr` turns text into an address
 * inside the ranges, and `bind_tailnet` checks that address again, sets up the socket step by step
 * and finally checks the address the system reports for it. Failures come back as text.
 */
#include "remote/bind/bind.h"

#include <fmt/format.h>

#include <fcntl.h>

#include "text/text.h"

namespace remote::bind {
namespace {

namespace ip = boost::asio::ip;

} // namespace

bool in_tailnet(const ip::address& given) {
  ip::address address = given;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return bytes[0] == 100 && (bytes[1] & 0xC0) == 0x40;
  }
  const auto bytes = address.to_v6().to_bytes();
  return bytes[0] == 0xfd && bytes[1] == 0x7a && bytes[2] == 0x11 && bytes[3] == 0x5c &&
         bytes[4] == 0xa1 && bytes[5] == 0xe0;
}

std::string not_tailscale(const ip::address& address) {
  return fmt::format("{} is not a Tailscale address (100.64.0.0/10 or fd7a:115c:a1e0::/48), so "
                     "Remote will not listen on it.",
                     address.to_string());
}

std::expected<ip::address, std::string> parse_bind_addr(std::string_view text) {
  const std::string trimmed(text::ascii_trim(text));
  boost::system::error_code ec;
  // Dotted IPv4 first, then IPv6; neither parser accepts anything else whole.
  ip::address address = ip::make_address_v4(trimmed, ec);
  // Parsing again overwrites `ec`, so an error below means that both forms failed.
  if (ec) address = ip::make_address_v6(trimmed, ec);
  if (ec) return std::unexpected(fmt::format("\"{}\" is not an IP address.", trimmed));
  if (!in_tailnet(address)) return std::unexpected(not_tailscale(address));
  return address;
}

std::expected<ip::tcp::acceptor, std::string>
bind_tailnet(boost::asio::io_context& io, const ip::address& address, std::uint16_t port) {
  if (!in_tailnet(address)) return std::unexpected(not_tailscale(address));
  ip::tcp::acceptor acceptor(io);
  const ip::tcp::endpoint endpoint(address, port);
  boost::system::error_code ec;
  // `ec` is left alone here: closing reports into its own variable, and the message is already
  // built when this runs.
  auto failed = [&](std::string message) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return std::unexpected(std::move(message));
  };
  auto listen_error = [&] {
    if (ec == boost::asio::error::address_in_use)
      return fmt::format("Port {} on {} is already in use by another program, so Remote cannot "
                         "start.",
                         port, address.to_string());
    return fmt::format("Could not listen on {}:{}: {}", address.to_string(), port, ec.message());
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return std::unexpected(listen_error());
  // Asio opens sockets close-on-exec; broken pipes are answered as errors
  // (the sends use MSG_NOSIGNAL).
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  // Each step runs only if the one before succeeded, so `ec` keeps the first failure for the
  // message. Address reuse has to be set before the bind to affect it.
  acceptor.set_option(ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(128, ec);
  if (ec) return failed(listen_error());
  // Checks what the socket is really bound to, not just what was asked for.
  const auto local = acceptor.local_endpoint(ec);
  if (ec) return failed(ec.message());
  if (!in_tailnet(local.address())) return failed(not_tailscale(local.address()));
  acceptor.non_blocking(true, ec);
  if (ec) return failed(ec.message());
  return acceptor;
}

} // namespace remote::bind
