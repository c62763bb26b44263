// First-run setup of the local model server: what the machine has and can
// run (`setup_status`), starting an installed server (`setup_start_ollama`)
// and, on Linux, the vendor's install command instead of an installer.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "types/json.h"

namespace shell {
class Dispatcher;
}

namespace platform::setup {

// The local model server's vendor; its download page and install script.
inline constexpr std::string_view kVendorHost = "https://ollama.com";

struct Pick {
  std::string id;
  std::string size;
  std::string why;
};
types::Json to_json(const Pick& pick);

// The recommended models for `gib` of memory (unrounded).
std::vector<Pick> picks_for(double gib);
// Total memory from /proc/meminfo, in bytes; nullopt when unreadable.
std::optional<std::uint64_t> total_memory(const std::filesystem::path& meminfo = "/proc/meminfo");
// Nearest tenth, halves away from zero.
double one_decimal(double value);

std::string install_command();

// The installed server: "/usr/local/bin/ollama", else the first regular file
// "ollama" in an absolute PATH entry. Relative places are never taken.
std::optional<std::filesystem::path> find_ollama();

// Starts `program serve` in a session of its own, streams on /dev/null, and
// never waits for it.
std::expected<void, std::string> start_detached(const std::filesystem::path& program);

void register_commands(shell::Dispatcher& dispatcher);

} // namespace platform::setup
