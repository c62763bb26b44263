// The system secret store on Linux: the Secret Service of the session bus
// (GNOME Keyring, KWallet), through libsecret. Items carry the attributes
// "service" and "account"; nothing is ever written anywhere else.
#pragma once

#include <chrono>

#include "secrets/backend.h"

namespace secrets {

// How long one call waits for the keyring, its prompts included.
inline constexpr std::chrono::seconds kKeyringWait{60};

// Added to a refusal when no Secret Service answers, or when it has no
// unlocked login collection.
inline constexpr std::string_view kKeyringHelp =
    "Keys are kept by a Secret Service (GNOME Keyring or another) with an unlocked login "
    "collection. Install and start GNOME Keyring, create or unlock its login collection (for "
    "example in Passwords and Keys), and try again.";

// Every call is cancelled once it has waited `wait` (a prompt nobody answers,
// a service that hangs). Failures are described in words; the service's own
// text goes to standard error.
class Keychain final : public Backend {
public:
  explicit Keychain(std::chrono::seconds wait = kKeyringWait) : wait_(wait) {}
  std::expected<std::optional<std::string>, Failure> get(std::string_view account) override;
  std::expected<void, Failure> put(std::string_view account, std::string_view text) override;
  std::expected<void, Failure> remove(std::string_view account) override;

private:
  std::chrono::seconds wait_;
};

} // namespace secrets
