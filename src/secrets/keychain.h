// The system secret store on Linux: the Secret Service of the session bus
// (GNOME Keyring, KWallet), through libsecret. Items carry the attributes
// "service" and "account"; nothing is ever written anywhere else.
#pragma once

#include "secrets/backend.h"

namespace secrets {

class Keychain final : public Backend {
public:
  std::expected<std::optional<std::string>, Failure> get(std::string_view account) override;
  std::expected<void, Failure> put(std::string_view account, std::string_view text) override;
  std::expected<void, Failure> remove(std::string_view account) override;
};

} // namespace secrets
