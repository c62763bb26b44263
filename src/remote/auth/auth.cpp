/*
 * Pairs phones through a one-time secret and recognises them afterwards by a random token.
 * `begin_pairing` stores the secret, `exchange` trades it for a token that goes to the vault first
 * and into memory second, and `authenticate` compares with memory alone. Tokens from an earlier
 * run therefore have to come in through `merge_tokens` before their devices are recognised.
 * Devices and tokens are kept apart, joined by the device id and guarded by one mutex. Changes to
 * the device list set a mark that `take_dirty` hands, with a copy of the list, to the code that
 * stores it.
 */
#include "remote/auth/auth.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <utf8.h>

#include "store/clock.h"
#include "text/text.h"
#include "types/record.h"

namespace remote::auth {
namespace {

namespace rec = types::record;

// Used by both `to_json` and the `read` at the end, so the two directions agree on the field
// names.
constexpr auto kDeviceFields = std::tuple{
    rec::required("id", &Device::id),
    rec::required("name", &Device::name),
    rec::required("paired_at", &Device::paired_at),
    rec::required("last_seen", &Device::last_seen),
};

std::string stamp() {
  return store::rfc3339_offset(std::chrono::system_clock::now());
}

// Takes code points, not bytes: 128 to 159 are two bytes each in UTF-8, and the same byte values
// also occur inside ordinary letters.
bool is_control(char32_t c) {
  return c < 32 || (c >= 127 && c <= 159);
}

} // namespace

types::Json to_json(const Device& device) {
  return rec::write(device, kDeviceFields);
}

std::map<std::string, std::string> MemoryVault::load(const std::vector<std::string>& ids) {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::string> found;
  // An entry with an empty token counts as absent, as in the keyring vault.
  for (const auto& id : ids)
    if (auto it = entries_.find(id); it != entries_.end() && !it->second.empty())
      found.emplace(id, it->second);
  return found;
}

std::expected<void, std::string> MemoryVault::save(std::string_view id, std::string_view token) {
  std::lock_guard lock(mutex_);
  // Checked before the map is touched, so a failing save leaves the earlier token in place. `load`
  // does not look at the failure.
  if (failure_) return std::unexpected(*failure_);
  entries_[std::string(id)] = std::string(token);
  return {};
}

std::expected<void, std::string> MemoryVault::remove(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  entries_.erase(std::string(id));
  return {};
}

std::map<std::string, std::string> MemoryVault::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void MemoryVault::fail_with(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(message);
}

std::expected<std::string, std::string> random_hex(std::size_t n) {
  std::vector<unsigned char> bytes(n, 0);
  // getentropy refuses more than 256 bytes per call, so the buffer is filled in pieces: n = 600
  // takes 256, 256 and 88.
  for (std::size_t at = 0; at < n; at += 256) {
    if (::getentropy(bytes.data() + at, std::min<std::size_t>(256, n - at)) != 0)
      return std::unexpected(
          fmt::format("The system could not provide random numbers: {}", std::strerror(errno)));
  }
  std::string text;
  text.reserve(2 * n);
  // The width of 2 keeps leading zeros (byte 10 becomes "0a"), without which the text could be
  // shorter than 2n digits.
  for (unsigned char byte : bytes)
    text += fmt::format("{:02x}", byte);
  return text;
}

std::string clean_name(std::string_view raw) {
  // `utf8::unchecked::next` does no checking of its own and could run past the end on a cut-off
  // sequence, so the text is made valid first.
  const std::string valid = text::valid_utf8(raw);
  std::string kept;
  for (auto it = valid.begin(); it != valid.end();) {
    auto start = it;
    const char32_t c = utf8::unchecked::next(it);
    if (!is_control(c)) kept.append(start, it);
  }
  // Trimming follows the removal of control characters because that can expose white space: a name
  // of byte 1, a space and "Bob" becomes " Bob", then "Bob". Cutting comes last, so outer spaces
  // do not use up the 40 characters.
  std::string name(text::first_chars(text::trim(kept), 40));
  return name.empty() ? std::string("Phone") : name;
}

bool same_secret(std::string_view a, std::string_view b) {
  const std::size_t longest = std::max(a.size(), b.size());
  // Starts at 1 for unequal lengths, since the shorter text is padded with zeros below and "a"
  // would otherwise equal "a" followed by a zero byte. `volatile` keeps the compiler from ending
  // the loop at the first difference.
  volatile unsigned char differ = a.size() != b.size() ? 1 : 0;
  for (std::size_t i = 0; i < longest; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    differ = differ | static_cast<unsigned char>(x ^ y);
  }
  return differ == 0;
}

boost::asio::ip::address canonical(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  return address;
}

unsigned ExchangeError::status() const {
  switch (kind) {
  case Kind::InvalidSecret:
    return 403;
  case Kind::TooManyAttempts:
    return 429;
  case Kind::TooManyDevices:
    return 409;
  case Kind::Failed:
    return 500;
  }
  // Reached only by a value outside the enumerators. Without a default label the compiler can warn
  // when a new kind has no case.
  return 500;
}

std::string ExchangeError::text() const {
  switch (kind) {
  case Kind::InvalidSecret:
    return "This pairing code is not valid any more. Show a new QR code on the computer and scan "
           "it again.";
  case Kind::TooManyAttempts:
    return "Too many pairing attempts. Wait a minute and try again.";
  case Kind::TooManyDevices:
    return fmt::format("This computer already has {} paired devices. Revoke one in Settings, then "
                       "pair again.",
                       kMaxDevices);
  case Kind::Failed:
    return message;
  }
  return message;
}

// `last_persist_` calls `clock_`, which works because members are initialised in the order of
// their declaration and `clock_` comes earlier. An empty clock is replaced first, since calling an
// empty std::function throws.
Auth::Auth(std::shared_ptr<TokenVault> vault, std::vector<Device> devices, Clock clock)
    : vault_(std::move(vault)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      devices_(std::move(devices)), last_persist_(clock_()) {}

std::chrono::steady_clock::time_point Auth::now() const {
  return clock_();
}

void Auth::begin_pairing(std::string secret, std::chrono::steady_clock::time_point expires) {
  std::lock_guard lock(mutex_);
  // Replaces any secret still pending, so only the latest pairing code is accepted.
  pending_ = Pending{std::move(secret), expires};
}

void Auth::cancel_pairing() {
  std::lock_guard lock(mutex_);
  pending_.reset();
}

std::expected<std::pair<std::string, Device>, ExchangeError>
Auth::exchange(const boost::asio::ip::address& peer, std::string_view secret,
               std::string_view name) {
  using Kind = ExchangeError::Kind;
  const auto address = canonical(peer);
  const auto now = clock_();
  Device device;
  std::string token;
  {
    std::lock_guard lock(mutex_);
    // Instants are appended in order, so pruning can stop at the first young one. With attempts at
    // 0, 10, 20, 30 and 40 seconds, one at 50 is refused; at 60 the first has left the window and
    // the attempt goes ahead.
    auto& queue = attempts_[address];
    // An instant after `now` counts as younger than the window.
    while (!queue.empty() && now >= queue.front() && now - queue.front() >= kAttemptWindow)
      queue.pop_front();
    // A refused attempt is not recorded, so repeating it does not lengthen the wait. Attempts that
    // get past here count whether or not the secret turns out right.
    if (queue.size() >= kAttemptsPerWindow)
      return std::unexpected(ExchangeError{Kind::TooManyAttempts});
    queue.push_back(now);
    if (attempts_.size() > kMaxAttemptAddresses) {
      // Drops addresses whose newest attempt has left the window. The current address stays,
      // having just been given an entry for `now`.
      std::erase_if(attempts_, [&](const auto& entry) {
        const auto& times = entry.second;
        return times.empty() || (now >= times.back() && now - times.back() >= kAttemptWindow);
      });
    }
    if (!pending_) return std::unexpected(ExchangeError{Kind::InvalidSecret});
    const bool expired = now >= pending_->expires;
    // A wrong secret leaves the pending one in place for another try within the limit; only expiry
    // clears it here. The comparison runs before `expired` is looked at, so an expired code takes
    // the same path.
    if (!same_secret(text::trim(secret), pending_->secret) || expired) {
      if (expired) pending_.reset();
      return std::unexpected(ExchangeError{Kind::InvalidSecret});
    }
    // Checked before the secret is used up, so the same code still works after a device has been
    // revoked, until it expires.
    if (devices_.size() >= kMaxDevices) return std::unexpected(ExchangeError{Kind::TooManyDevices});
    auto made_token = random_hex(32);
    if (!made_token) return std::unexpected(ExchangeError{Kind::Failed, made_token.error()});
    auto id = random_hex(8);
    if (!id) return std::unexpected(ExchangeError{Kind::Failed, id.error()});
    token = std::move(*made_token);
    device.id = std::move(*id);
    device.name = clean_name(name);
    device.paired_at = stamp();
    device.last_seen = stamp();
    // The secret is used up from here on, whatever happens next.
    pending_.reset();
  }
  std::expected<void, std::string> saved;
  // The save runs without the lock, so a slow vault does not hold up `authenticate`. The device is
  // not in the list yet, and a save that fails or throws leaves no half-paired device behind.
  try {
    saved = vault_->save(device.id, token);
  } catch (const std::exception& e) {
    return std::unexpected(
        ExchangeError{Kind::Failed, fmt::format("Could not save the device token: {}", e.what())});
  }
  if (!saved) return std::unexpected(ExchangeError{Kind::Failed, saved.error()});
  // Passes a copy of the token, because the original is moved into the result on the next line.
  commit_exchange(device, token);
  return std::pair{std::move(token), std::move(device)};
}

void Auth::commit_exchange(const Device& device, std::string token) {
  std::lock_guard lock(mutex_);
  // Token and device go in under one lock, so `authenticate` finds both or neither.
  tokens_[device.id] = std::move(token);
  devices_.push_back(device);
  dirty_ = true;
}

bool Auth::is_paired(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return std::any_of(devices_.begin(), devices_.end(), [&](const Device& d) { return d.id == id; });
}

std::optional<Device> Auth::authenticate(std::string_view token) {
  std::lock_guard lock(mutex_);
  if (devices_.empty() || tokens_.empty()) return std::nullopt;
  // Every stored token is compared, whichever matches.
  const std::string* matched = nullptr;
  for (const auto& [id, stored] : tokens_)
    if (same_secret(token, stored)) matched = &id;
  if (!matched) return std::nullopt;
  // Every device is looked at too, so the time does not tell which matched.
  Device* found = nullptr;
  for (auto& device : devices_)
    if (same_secret(device.id, *matched)) found = &device;
  if (!found) return std::nullopt;
  // Stamped before the copy is returned, so the caller sees the new time; the mark gets it stored
  // later.
  found->last_seen = stamp();
  dirty_ = true;
  return *found;
}

std::optional<Device> Auth::revoke(std::string_view id) {
  std::lock_guard lock(mutex_);
  // Done even when no device has this id, which clears a token left without its device. Only
  // memory is changed here; the caller removes the vault's copy.
  tokens_.erase(std::string(id));
  auto it =
      std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.id == id; });
  if (it == devices_.end()) return std::nullopt;
  Device removed = std::move(*it);
  devices_.erase(it);
  dirty_ = true;
  return removed;
}

std::vector<Device> Auth::devices() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

std::vector<std::string> Auth::device_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& d : devices_)
    ids.push_back(d.id);
  return ids;
}

void Auth::merge_tokens(const std::map<std::string, std::string>& tokens) {
  std::lock_guard lock(mutex_);
  // `try_emplace` keeps a token already in memory, so one paired while the vault was being read is
  // not overwritten.
  for (const auto& [id, token] : tokens)
    tokens_.try_emplace(id, token);
}

std::optional<std::vector<Device>> Auth::take_dirty() {
  std::lock_guard lock(mutex_);
  if (!dirty_) return std::nullopt;
  // Cleared under the same lock as the copy, so a later change sets the mark again and is not
  // lost. `mark_dirty` can put it back when the list still needs storing.
  dirty_ = false;
  return devices_;
}

void Auth::mark_dirty() {
  std::lock_guard lock(mutex_);
  dirty_ = true;
}

} // namespace remote::auth

namespace types {
template <>
std::expected<remote::auth::Device, std::string> read<remote::auth::Device>(const Json& value) {
  return types::record::read<remote::auth::Device>(value, {.name = "Device", .positional_min = 4},
                                                   remote::auth::kDeviceFields);
}
} // namespace types
