/*
 * Reads the saved agent defaults and the paired devices, writes the devices back, and tells which
 * peer addresses are accepted. A stored value of the wrong type falls back to a default or an
 * empty list, and a step count out of range is clamped. Pairing forces the device list out with
 * `persist`; the bearer guard calls it unforced on each request it lets through, which is why it
 * limits its own rate.
 */
#include "remote/server/context.h"

#include "core/state.h"
#include "remote/bind/bind.h"
#include "store/settings.h"

namespace remote::server {

std::pair<types::Access, std::uint32_t> saved_agent_defaults(state::AppState& app) {
  types::Access access = types::Access::Ask;
  std::uint32_t steps = 25;
  auto value = store::setting(*app.db, "agent_defaults");
  if (!value || !value->is_object()) return {access, steps};
  if (auto it = value->find("access"); it != value->end() && it->is_string()) {
    if (*it == "read_only") access = types::Access::ReadOnly;
    if (*it == "auto") access = types::Access::Auto;
  }
  // A negative number, a fraction or a string matches neither branch and leaves 25.
  if (auto it = value->find("max_steps"); it != value->end()) {
    if (it->is_number_unsigned()) {
      const auto n = it->get<std::uint64_t>();
      // Clamped while still 64 bits wide, so that the cast can't wrap: 0 gives 1, 900 gives 500.
      steps = n == 0 ? 1 : n > 500 ? 500 : static_cast<std::uint32_t>(n);
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      const auto n = it->get<std::int64_t>();
      steps = n == 0 ? 1 : n > 500 ? 500 : static_cast<std::uint32_t>(n);
    }
  }
  return {access, steps};
}

void persist(auth::Auth& auth, state::AppState& app, Force force) {
  auto lock = auth.write_lock();
  const auto now = auth.now();
  auto& last = auth.last_persist();
  if (force == Force::No && (now < last || now - last < auth::kPersistEvery)) return;
  // Moved on before the dirty check, so a call that finds nothing changed starts a new interval
  // too.
  last = now;
  auto devices = auth.take_dirty();
  if (!devices) return;
  types::Json list = types::Json::array();
  for (const auto& device : *devices)
    list.push_back(to_json(device));
  // A failed write leaves the list marked, so the next call writes it.
  if (!store::set_setting_value(*app.db, "remote_devices", list)) auth.mark_dirty();
}

bool peer_ok(const boost::asio::ip::address& address) {
  return bind::in_tailnet(address);
}

bool loopback_peer(const boost::asio::ip::address& address) {
  return auth::canonical(address).is_loopback();
}

std::vector<auth::Device> read_devices(const std::optional<types::Json>& value) {
  if (!value || !value->is_array()) return {};
  std::vector<auth::Device> devices;
  for (const auto& element : *value) {
    auto device = types::read<auth::Device>(element);
    // One unreadable element gives up the whole list, not just itself.
    if (!device) return {};
    devices.push_back(std::move(*device));
  }
  return devices;
}

} // namespace remote::server
