// The vault of named secrets (provider keys, device tokens).
//
// All secrets live in one item of the secret store, account "secrets-v1",
// whose text is a compact JSON object from name to secret. The item is read
// once per vault and written whole after every change; a damaged or unreadable
// item is never overwritten. Older one-secret items of the same service are
// moved into the vault when first read. Every operation holds the vault's one
// lock for its whole length, store calls included.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "secrets/backend.h"

namespace secrets {

// "secrets-v1"
inline constexpr std::string_view kVaultAccount = "secrets-v1";

// The account of a name's legacy item: the name less a leading "provider:".
std::string legacy_account(std::string_view name);

class Vault {
public:
  explicit Vault(Backend& backend) : backend_(backend) {}
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  // The secret, or nothing (every failure, and an empty secret, read as none).
  std::optional<std::string> get(std::string_view name);
  std::expected<void, std::string> set(std::string_view name, std::string_view secret);
  // Removes the secret and the name's legacy item; a name stored nowhere is
  // removed successfully.
  std::expected<void, std::string> remove(std::string_view name);

private:
  enum class State { NotLoaded, Loaded, Unavailable };
  using Map = std::map<std::string, std::string, std::less<>>;

  // Leaves NotLoaded; a read nobody answered in time stays NotLoaded and
  // gives its sentence.
  std::optional<std::string> load();
  std::expected<void, std::string> save(const Map& map);
  std::string refusal() const;

  std::mutex mutex_;
  Backend& backend_;
  State state_ = State::NotLoaded;
  bool unreachable_ = false; // Unavailable because no store answered at all
  Map map_;
  std::set<std::string, std::less<>> looked_up_;
};

// The process's vault over the system keychain, created on first use. Each
// refuses on the thread of an inline command (get answers nothing) without
// asking the keychain.
std::optional<std::string> get(std::string_view name);
std::expected<void, std::string> set(std::string_view name, std::string_view secret);
// (`delete` is a keyword.)
std::expected<void, std::string> remove(std::string_view name);

// Makes the process's vault a fresh one over `backend` (tests of callers).
void use_backend(std::shared_ptr<Backend> backend);

} // namespace secrets
