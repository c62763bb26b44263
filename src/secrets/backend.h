// A secret store: generic-password items of one fixed service, addressed by
// account. The vault item and the legacy items all live in one store.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace secrets {

// "Corvanthis Velmor Vodadaz"
inline constexpr std::string_view kService = "Corvanthis Velmor Vodadaz";

// A failure of the store, as one sentence. `unreachable` is set when no
// secret store could be reached at all (no keyring service on the session);
// `timed_out` when the store did not answer in time (a prompt left open).
struct Failure {
  std::string sentence;
  bool unreachable = false;
  bool timed_out = false;
};

class Backend {
public:
  virtual ~Backend() = default;
  // The item's text, or nothing when there is no such item.
  virtual std::expected<std::optional<std::string>, Failure> get(std::string_view account) = 0;
  // Adds the item, or replaces its text when it exists.
  virtual std::expected<void, Failure> put(std::string_view account, std::string_view text) = 0;
  // Deletes the item; a missing item is success.
  virtual std::expected<void, Failure> remove(std::string_view account) = 0;
};

} // namespace secrets
