// Updates: `update_check` reads the manifest on the update endpoint and tells
// whether a newer version exists and where to get it; `update_install`
// downloads the package for this platform, verifies its signature against the
// built-in key and puts it in place of the program's executable, reporting
// `UpdateEvent`s. CORVANTHIS_UPDATE_ENDPOINT and CORVANTHIS_UPDATE_PUBKEY
// stand in for the endpoint and the key.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "types/json.h"

namespace shell {
class Dispatcher;
}
namespace state {
struct AppState;
}

namespace platform::updates {

inline constexpr std::string_view kEndpointEnv = "CORVANTHIS_UPDATE_ENDPOINT";
inline constexpr std::string_view kPublicKeyEnv = "CORVANTHIS_UPDATE_PUBKEY";

std::string endpoint();
std::string public_key();

struct UpdateStatus {
  bool available = false;
  std::string current;
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  bool self_update = false;
  std::string download_page;
};
types::Json to_json(const UpdateStatus& status);

// Reads a manifest body against the running version.
std::expected<UpdateStatus, std::string> read_manifest(std::string_view body,
                                                       std::string_view endpoint);

// The executable an update replaces: the running program's, or for
// corvanthis-ipc the `corvanthis` beside it.
std::expected<std::filesystem::path, std::string> install_target();

// Downloads, verifies and installs; `event` gets each UpdateEvent in order.
std::expected<std::string, std::string>
install(state::AppState& app, const std::filesystem::path& target,
        const std::function<void(const types::Json&)>& event);

void register_commands(shell::Dispatcher& dispatcher);

} // namespace platform::updates
