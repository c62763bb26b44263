// Changes to the tool-server list from the page: save, delete, flags, the
// import of other programs' servers, where the files are, and revealing a
// path in the file manager.
//
// Every load-change-save runs under one process-wide lock and an exclusive
// lock on the file "mcp.json.lock" beside the list, so two changes never undo
// each other, in one process or several; a file that exists but cannot be
// read is never replaced.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/json.h"

namespace shell {
class Dispatcher;
}

namespace mcp {

class Slots;

// A server as the page submits it. An env value of exactly "••••" keeps the
// value stored for that key; `original` names the server being edited.
struct ServerInput {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> original;
};
types::Json to_json(const ServerInput& input);

struct ImportReport {
  std::string label;
  std::string path;
  std::vector<std::string> added;
  std::vector<std::string> existing;
  std::vector<std::string> skipped;
  std::optional<std::string> error;
};
types::Json to_json(const ImportReport& report);

// Adds or replaces a server; drops the page's connection of the edited name
// when `slots` is given.
std::expected<void, std::string> save_server(const ServerInput& input, Slots* slots);
std::expected<void, std::string> delete_server(const std::string& name, Slots* slots);
std::expected<void, std::string> set_flags(const std::string& name, std::optional<bool> enabled,
                                           std::optional<bool> trusted);
// `source` is "claude_desktop" or "claude_code".
std::expected<ImportReport, std::string> import_servers(std::string_view source);

// Shows the file selected in the file manager; when it does not exist,
// creates its folder and opens that.
std::expected<void, std::string> reveal_path(const std::filesystem::path& path);

void register_config_commands(shell::Dispatcher& dispatcher);

} // namespace mcp

namespace types {
template <> std::expected<mcp::ServerInput, std::string> read<mcp::ServerInput>(const Json& value);
}
