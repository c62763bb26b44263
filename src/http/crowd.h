// Who may hold the connections of a server open to strangers (the phone
// server): phones, strangers, and peers its guard refuses, each with room of
// their own, and whom a newcomer displaces when a room is full.
//
// A phone's connection is one whose request carried a valid key (`vouch`),
// or one from a known address: an address that vouched within `known_for`
// with a key that is still good. Phones have `phones` places and are never
// displaced; past them a phone's connection counts as a stranger's.
//
// Strangers have `per_address` places per address and `total` in all. A
// newcomer from an address at its limit displaces that address's quietest
// stranger (the one that has sent nothing for the longest), else the one
// whose TLS handshake began first. With all places taken, a newcomer from an
// address holding fewer than the most displaces such a stranger of an
// address holding the most, handshakes begun included; otherwise it is
// closed itself.
//
// Refused peers (those the server will answer 403) share `refused` places,
// chosen among as one address's are.
//
// Thread-safe: the listener and the connections call it from their strands.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

struct CrowdLimits {
  std::size_t per_address = 8;
  std::size_t total = 64;
  std::size_t phones = 128;
  std::size_t refused = 8;
  // From accept until the TLS handshake is done, for every connection.
  std::chrono::milliseconds handshake_timeout{5'000};
  // From a request's start until its head is read, for every connection.
  std::chrono::milliseconds head_timeout{10'000};
  // How long an address stays known after its last vouch.
  std::chrono::milliseconds known_for{10 * 60 * 1000};
};

struct CrowdChecks {
  // A peer the server's guard refuses; none when empty.
  std::function<bool(const boost::asio::ip::address&)> refused = {};
  // A key that vouched is still good (its device not revoked); all are
  // when empty.
  std::function<bool(std::string_view key)> still_good = {};
};

class Crowd {
public:
  using Clock = std::chrono::steady_clock;
  using Address = boost::asio::ip::address;
  // Closes one connection; safe to call once it is gone.
  using Closer = std::function<void()>;

  using Limits = CrowdLimits;
  using Checks = CrowdChecks;

  explicit Crowd(Limits limits = {}, Checks checks = {});

  // A new connection: its id, and the closers of those it displaces (it may
  // be one of them), to be called once the caller holds no lock.
  std::pair<std::uint64_t, std::vector<Closer>> join(const Address& address, Closer close);
  // Bytes arrived.
  void heard(std::uint64_t id);
  // Its TLS handshake has begun (its first bytes are in) or ended.
  void handshake(std::uint64_t id, bool running);
  // A request on it carried the valid `key`: the connection is a phone's
  // while phones have room, and its address is known from now on.
  void vouch(std::uint64_t id, std::string_view key);
  void leave(std::uint64_t id);

  const Limits& limits() const { return limits_; }

private:
  enum class Room { Phones, Strangers, Refused };
  struct Member {
    Address address;
    Room room = Room::Strangers;
    Clock::time_point heard;                      // the last bytes, else the accept
    std::optional<Clock::time_point> handshaking; // since its first byte, while it runs
    Closer close;
  };
  using Members = std::map<std::uint64_t, Member>;

  bool known(const Address& address, Clock::time_point now);
  // Whom a newcomer displaces among `candidates`, or end().
  Members::iterator choose(const std::vector<Members::iterator>& candidates);

  const Limits limits_;
  const Checks checks_;
  std::mutex mutex_;
  Members members_;
  // The keys that vouched from an address, with their last time.
  std::map<Address, std::map<std::string, Clock::time_point, std::less<>>> known_;
  std::uint64_t last_id_ = 0;
  std::size_t phones_ = 0;
};

} // namespace http
