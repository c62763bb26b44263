// The `tailscale` program as the phone server uses it: found through a list
// of candidates, run with a time limit (its process group killed at the
// limit or when the run is abandoned), its status read for the machine's
// name and addresses, the listening address chosen, and the HTTPS
// certificate for the name requested.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace remote::tailscale {

// The parent domain of MagicDNS machine names.
inline constexpr std::string_view kMagicDnsParent = "ts.net";
inline constexpr std::string_view kDownloadPage = "https://tailscale.com/download";
inline constexpr std::string_view kDnsConsolePage = "https://login.tailscale.com/admin/dns";

struct Run {
  std::string out; // standard output, decoded lossily
  std::string err; // standard error, the start error, or "timed out"
  bool success = false;
};

// The program paths to try, in order: the bare name on the PATH first.
std::vector<std::string> candidates();

// Runs the first candidate that starts; nothing when none could be started.
std::optional<Run> run(const std::vector<std::string>& args, std::chrono::milliseconds limit);

struct Discovery {
  std::string backend_state;
  std::optional<std::string> name; // without trailing dots
  std::vector<boost::asio::ip::address> addresses;
};

// "Tailscale isn't installed on this computer. …"
std::string not_installed();
std::string state_help(std::string_view state);

// `status --json`, read and judged: fails unless the backend is "Running"
// and the machine has a name.
std::expected<Discovery, std::string> discover();
// Reads one status answer (the checks of `discover`).
std::expected<Discovery, std::string> read_status(const Run& status);

// `ip -4`, else the first address of the list in 100.64.0.0/10.
std::expected<boost::asio::ip::address, std::string> choose_address(const Discovery& discovery);

// The certificate and key for `name` in `folder` ("{name}.crt",
// "{name}.key"), requested with `cert` (90 s).
std::expected<std::pair<std::filesystem::path, std::filesystem::path>, std::string>
fetch_cert(std::string_view name, const std::filesystem::path& folder);

// "Enable HTTPS in the Tailscale admin console → DNS (…), then turn Remote on again."
std::string cert_hint();

} // namespace remote::tailscale
