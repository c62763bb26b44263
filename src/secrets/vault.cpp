/*
 * Caches the vault item in a map and serves named secrets from it. The free functions turn away
 * inline commands, then take the process's shared Vault from current() and call it. Every public
 * Vault operation locks, then calls load(), which settles the state: Loaded works on map_, while
 * Unavailable lets get read old items but makes set and remove refuse. Changes go into map_ first,
 * are written by save() and are taken back if that fails, so the map does not keep a change that
 * was reported as failed.
 */
#include "secrets/vault.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "secrets/keychain.h"
#include "types/inline_command.h"
#include "types/json.h"

namespace secrets {

namespace {

constexpr std::string_view kProviderPrefix = "provider:";

constexpr const char* kUnreadableWarning =
    "warning: could not read the saved-keys keychain item; leaving it untouched\n";
constexpr const char* kInvalidWarning =
    "warning: the saved-keys keychain item is not valid JSON; leaving it untouched\n";

constexpr std::string_view kRefusal =
    "Your saved keys could not be read from the system keychain, so nothing was changed. Fix or "
    "reset the \"secrets-v1\" item in Keychain Access, then try again.";
constexpr std::string_view kNoKeyring =
    "The system keyring is not available, so nothing was changed. Start a keyring service "
    "(such as GNOME Keyring) and try again.";

constexpr std::string_view kOnCommandThread =
    "The keychain is not asked while every window waits on the answer, so nothing was changed.";

// The vault item's text as a map; nothing when it is not one JSON object of
// strings with only whitespace around it.
template <class Map> std::optional<Map> parse_vault(const std::string& text) {
  auto json = types::parse_or_discarded<nlohmann::json>(text);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  Map map;
  for (auto& [name, secret] : json.items()) {
    // One member that is not a string rejects the whole item, as {"a":"x","b":1} would be.
    // Skipping it would lose it at the next save, which writes the map alone.
    if (!secret.is_string()) return std::nullopt;
    map.emplace(name, secret.template get<std::string>());
  }
  return map;
}

} // namespace

std::string legacy_account(std::string_view name) {
  // Only one prefix is dropped, so "provider:abc" and "abc" share the legacy account "abc".
  if (name.starts_with(kProviderPrefix)) name.remove_prefix(kProviderPrefix.size());
  return std::string(name);
}

std::string Vault::refusal() const {
  // unreachable_ is set only by a failed read in load(), so a damaged item gives kRefusal.
  return std::string(unreachable_ ? kNoKeyring : kRefusal);
}

std::optional<std::string> Vault::load() {
  if (state_ != State::NotLoaded) return std::nullopt;
  auto item = backend_.get(kVaultAccount);
  // Nobody answered the keyring in time: asked again by the next call.
  if (!item && item.error().timed_out) return std::move(item.error().sentence);
  if (!item) {
    std::fputs(kUnreadableWarning, stderr);
    unreachable_ = item.error().unreachable;
    state_ = State::Unavailable;
    return std::nullopt;
  }
  if (!*item) {
    state_ = State::Loaded;
    return std::nullopt;
  }
  auto map = parse_vault<Map>(**item);
  if (!map) {
    std::fputs(kInvalidWarning, stderr);
    state_ = State::Unavailable;
    return std::nullopt;
  }
  map_ = std::move(*map);
  state_ = State::Loaded;
  return std::nullopt;
}

std::expected<void, std::string> Vault::save(const Map& map) {
  // Starts as an object so that an empty map is written as {}; a default json value would be
  // written as null, which parse_vault rejects.
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [name, secret] : map)
    json[name] = secret;
  std::string text;
  try {
    text = json.dump();
  } catch (const nlohmann::json::exception&) {
    // The reader's message would quote bytes of the secret.
    return std::unexpected(
        std::string("Could not save to your system keychain: a name or secret is not UTF-8 text"));
  }
  auto stored = backend_.put(kVaultAccount, text);
  if (!stored) return std::unexpected(std::move(stored.error().sentence));
  return {};
}

std::optional<std::string> Vault::get(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (load()) return std::nullopt;
  if (state_ == State::Unavailable) {
    // Old items can still be read while the vault item cannot, but nothing is moved, because that
    // would mean writing the vault item.
    auto legacy = backend_.get(legacy_account(name));
    if (legacy && *legacy && !(*legacy)->empty()) return **legacy;
    return std::nullopt;
  }
  if (auto it = map_.find(name); it != map_.end()) {
    if (it->second.empty()) return std::nullopt;
    return it->second;
  }
  if (looked_up_.contains(name)) return std::nullopt;
  // Once the vault is loaded, each name gets at most one legacy lookup, so repeated questions
  // about an absent secret do not reach the keyring.
  looked_up_.emplace(name);
  std::string account = legacy_account(name);
  auto legacy = backend_.get(account);
  if (!legacy || !*legacy || (*legacy)->empty()) return std::nullopt;
  std::string secret = std::move(**legacy);

  auto it = map_.emplace(std::string(name), secret).first;
  // The old item is deleted only after the vault holding its secret has been saved, so at no
  // moment is the secret in neither place. The caller gets the secret either way.
  if (save(map_)) {
    (void)backend_.remove(account); // a leftover legacy item is harmless
  } else {
    map_.erase(it); // looked for again in the next process
  }
  return secret;
}

std::expected<void, std::string> Vault::set(std::string_view name, std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (auto late = load()) return std::unexpected(std::move(*late));
  if (state_ == State::Unavailable) return std::unexpected(refusal());
  std::optional<std::string> previous;
  auto it = map_.find(name);
  if (it != map_.end()) {
    // The old text is kept so that a failed save can restore it; without a previous text the name
    // was new, and its entry is erased instead.
    previous = std::exchange(it->second, std::string(secret));
  } else {
    it = map_.emplace(std::string(name), std::string(secret)).first;
  }
  auto saved = save(map_);
  if (saved) return {};
  if (previous)
    it->second = std::move(*previous);
  else
    map_.erase(it);
  return saved;
}

std::expected<void, std::string> Vault::remove(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (auto late = load()) return std::unexpected(std::move(*late));
  if (state_ == State::Unavailable) return std::unexpected(refusal());
  if (auto it = map_.find(name); it != map_.end()) {
    auto node = map_.extract(it);
    if (auto saved = save(map_); !saved) {
      map_.insert(std::move(node));
      return std::unexpected("Could not remove from your system keychain: " + saved.error());
    }
  }
  // Done even when the vault had no entry: a legacy item left behind could be found by a later get
  // and moved into the vault again.
  if (auto removed = backend_.remove(legacy_account(name)); !removed)
    return std::unexpected(std::move(removed.error().sentence));
  looked_up_.emplace(name);
  return {};
}

namespace {

struct ProcessVault {
  std::mutex mutex;
  std::shared_ptr<Backend> backend;
  std::shared_ptr<Vault> vault;
};

ProcessVault& process_vault() {
  static ProcessVault instance;
  return instance;
}

// p.mutex covers only finding or creating the vault; store calls run later under the vault's own
// lock. The vault is built inside the pair because it can be neither copied nor moved, and the
// pair destroys it before its hold on the backend.
std::shared_ptr<Vault> current() {
  auto& p = process_vault();
  std::lock_guard lock(p.mutex);
  if (!p.vault) {
    if (!p.backend) p.backend = std::make_shared<Keychain>();
    // The vault refers to the backend, which the aliasing keeps alive with it.
    auto holder = std::make_shared<std::pair<std::shared_ptr<Backend>, Vault>>(
        std::piecewise_construct, std::forward_as_tuple(p.backend),
        std::forward_as_tuple(*p.backend));
    p.vault = std::shared_ptr<Vault>(holder, &holder->second);
  }
  return p.vault;
}

} // namespace

// True, with a line in the log, when an inline command asks: the keyring
// may wait on a prompt while every window waits on that command.
bool on_command_thread() {
  if (!types::in_inline_command()) return false;
  std::fputs("[corvanthis] an inline command asked the keychain; it was refused\n", stderr);
  return true;
}

std::optional<std::string> get(std::string_view name) {
  if (on_command_thread()) return std::nullopt;
  return current()->get(name);
}

std::expected<void, std::string> set(std::string_view name, std::string_view secret) {
  if (on_command_thread()) return std::unexpected(std::string(kOnCommandThread));
  return current()->set(name, secret);
}

std::expected<void, std::string> remove(std::string_view name) {
  if (on_command_thread()) return std::unexpected(std::string(kOnCommandThread));
  return current()->remove(name);
}

void use_backend(std::shared_ptr<Backend> backend) {
  auto& p = process_vault();
  std::lock_guard lock(p.mutex);
  p.backend = std::move(backend);
  // A call already running keeps the old vault and backend alive through its shared pointer. After
  // a null backend, the next use creates a Keychain.
  p.vault.reset();
}

} // namespace secrets
