// The phone server's listening address: the Tailscale ranges
// (100.64.0.0/10, fd7a:115c:a1e0::/48), the parsing of an address that
// Tailscale reports, and the listening socket on exactly that address.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace remote::bind {

// IPv4-mapped IPv6 addresses count as their IPv4 address.
bool in_tailnet(const boost::asio::ip::address& address);

// "{} is not a Tailscale address (100.64.0.0/10 or fd7a:115c:a1e0::/48), so
// Remote will not listen on it."
std::string not_tailscale(const boost::asio::ip::address& address);

// The trimmed text as an address inside the ranges, or the message.
std::expected<boost::asio::ip::address, std::string> parse_bind_addr(std::string_view text);

// A listening socket on exactly `address` and `port` (address reuse,
// close-on-exec, backlog 128, non-blocking); the socket is closed on every
// failure after it was opened.
std::expected<boost::asio::ip::tcp::acceptor, std::string>
bind_tailnet(boost::asio::io_context& io, const boost::asio::ip::address& address,
             std::uint16_t port);

} // namespace remote::bind
