// Pairing and device authentication of the phone server: the paired-device
// record, the token store interface, and `Auth`, the one pairing and token
// state of the process (pending pairing secret, paired devices, their tokens,
// per-address pairing attempts).
//
// Tokens live only here (in memory) and in the token store, never in the
// device list, a log row or an error. Locks: `Auth` has a state lock and a
// write lock (`persist`); the write lock may be held while the state lock is
// taken, never the reverse.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/json.h"

namespace remote::auth {

struct Device {
  std::string id;        // 16 lower-case hexadecimal digits
  std::string name;      // cleaned, at most 40 characters
  std::string paired_at; // RFC 3339, UTC
  std::string last_seen;
};
types::Json to_json(const Device& device);

// Where device tokens are kept; shared between threads.
class TokenVault {
public:
  virtual ~TokenVault() = default;
  // The tokens of those ids that have one.
  virtual std::map<std::string, std::string> load(const std::vector<std::string>& ids) = 0;
  virtual std::expected<void, std::string> save(std::string_view id, std::string_view token) = 0;
  // (`delete` is a keyword.)
  virtual std::expected<void, std::string> remove(std::string_view id) = 0;
};

// A vault in memory, for tests; `fail_with` makes every save and remove fail.
class MemoryVault final : public TokenVault {
public:
  std::map<std::string, std::string> load(const std::vector<std::string>& ids) override;
  std::expected<void, std::string> save(std::string_view id, std::string_view token) override;
  std::expected<void, std::string> remove(std::string_view id) override;
  std::map<std::string, std::string> entries() const;
  void fail_with(std::optional<std::string> message);

private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> entries_;
  std::optional<std::string> failure_;
};

inline constexpr std::size_t kMaxDevices = 20;
inline constexpr std::chrono::seconds kSecretLifetime{300};
inline constexpr std::chrono::seconds kAttemptWindow{60};
inline constexpr std::size_t kAttemptsPerWindow = 5;
inline constexpr std::size_t kMaxAttemptAddresses = 512;
inline constexpr std::chrono::seconds kPersistEvery{30};

// `n` random bytes from the system's entropy source as 2n lower-case
// hexadecimal digits, or "The system could not provide random numbers: {}".
std::expected<std::string, std::string> random_hex(std::size_t n);

// Control characters (below 32, 127 to 159) dropped, Unicode white space
// trimmed, the first 40 characters kept; "Phone" when nothing is left.
std::string clean_name(std::string_view raw);

// Equal length and bytes, in a time that depends only on the longer length.
bool same_secret(std::string_view a, std::string_view b);

// IPv4-mapped IPv6 addresses as their IPv4 address; others unchanged.
boost::asio::ip::address canonical(const boost::asio::ip::address& address);

struct ExchangeError {
  enum class Kind { InvalidSecret, TooManyAttempts, TooManyDevices, Failed };
  Kind kind = Kind::Failed;
  std::string message; // Failed only
  unsigned status() const;
  std::string text() const;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

class Auth {
public:
  Auth(std::shared_ptr<TokenVault> vault, std::vector<Device> devices, Clock clock = {});
  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

  TokenVault& vault() { return *vault_; }
  std::chrono::steady_clock::time_point now() const;

  void begin_pairing(std::string secret, std::chrono::steady_clock::time_point expires);
  void cancel_pairing();
  // Secret for a new device token; the vault save runs on this thread.
  std::expected<std::pair<std::string, Device>, ExchangeError>
  exchange(const boost::asio::ip::address& peer, std::string_view secret, std::string_view name);
  void commit_exchange(const Device& device, std::string token);
  bool is_paired(std::string_view id) const;
  // The device of the token (a copy, `last_seen` stamped now), or nothing.
  std::optional<Device> authenticate(std::string_view token);
  std::optional<Device> revoke(std::string_view id);
  std::vector<Device> devices() const;
  std::vector<std::string> device_ids() const;
  // Adds each token whose id has none in memory yet.
  void merge_tokens(const std::map<std::string, std::string>& tokens);

  // For `persist`: the write lock with its last write instant, and the
  // device list when it changed since (clearing the change mark).
  std::unique_lock<std::mutex> write_lock() { return std::unique_lock(write_mutex_); }
  std::chrono::steady_clock::time_point& last_persist() { return last_persist_; }
  std::optional<std::vector<Device>> take_dirty();
  void mark_dirty();

private:
  struct Pending {
    std::string secret;
    std::chrono::steady_clock::time_point expires;
  };

  std::shared_ptr<TokenVault> vault_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::vector<Device> devices_;
  std::optional<Pending> pending_;
  std::map<std::string, std::string> tokens_;
  std::map<boost::asio::ip::address, std::deque<std::chrono::steady_clock::time_point>> attempts_;
  bool dirty_ = false;
  std::mutex write_mutex_;
  std::chrono::steady_clock::time_point last_persist_;
};

} // namespace remote::auth

namespace types {
template <>
std::expected<remote::auth::Device, std::string> read<remote::auth::Device>(const Json&);
}
