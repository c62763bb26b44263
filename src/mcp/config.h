// The user's tool-server list: the file ~/.corvanthis/mcp.json, read leniently
// afresh on every use and written whole through a private atomic write; and
// the naming rule by which servers' tools are exposed to models.
//
// Every function is synchronous, takes no lock and may run on any thread.
#pragma once

#include <algorithm>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/json.h"

namespace mcp::config {

struct ServerConfig {
  std::string name;    // the member name, exactly as stored
  std::string command; // trimmed, never empty
  std::vector<std::string> args;
  std::map<std::string, std::string> env; // byte order of the keys
  bool enabled = true;
  bool trusted = false;
};

// $HOME/.corvanthis/mcp.json; "Could not find your home folder." without HOME.
std::expected<std::filesystem::path, std::string> config_path();

// $HOME/.claude.json and Claude Desktop's file,
// ${XDG_CONFIG_HOME:-$HOME/.config}/Claude/claude_desktop_config.json.
std::expected<std::filesystem::path, std::string> claude_code_path();
std::expected<std::filesystem::path, std::string> claude_desktop_path();

// The configured servers sorted by their lower-cased names (stable, so
// names that lower alike keep byte order). Never fails: any trouble with the
// file reads as an empty list.
std::vector<ServerConfig> load();

// `load` for a change that will be saved: a missing file reads as no servers,
// but a file that exists and cannot be read fails ("{} could not be read, so
// it was left unchanged. ..."), so that a save never replaces it.
std::expected<std::vector<ServerConfig>, std::string> load_for_change();

// The Unicode full lower-case mapping of a name: the sort key of `load`.
std::string sort_key(std::string_view name);

// Sorts `items` stably by `sort_key` of each item's name.
template <class T, class NameOf> void sort_by_name(std::vector<T>& items, NameOf name_of) {
  std::vector<std::pair<std::string, T>> keyed;
  keyed.reserve(items.size());
  for (auto& item : items)
    keyed.emplace_back(sort_key(name_of(item)), std::move(item));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  items.clear();
  for (auto& [key, item] : keyed)
    items.push_back(std::move(item));
}

// $HOME; "Could not find your home folder." when unset or empty.
std::expected<std::filesystem::path, std::string> home_folder();

// One entry of an "mcpServers" object; nothing for entries that are not a
// local server started by a command.
std::optional<ServerConfig> parse_entry(std::string_view name, const types::Json& value);

// The file's text for `servers`: names in byte order, the later of two equal
// names kept, every member written.
std::string file_text(const std::vector<ServerConfig>& servers);

// Replaces the file with `servers`.
std::expected<void, std::string> save(const std::vector<ServerConfig>& servers);

// Writes `bytes` to `path` through a temporary sibling (mode 0600, synced)
// renamed over it; creates missing folders first.
std::expected<void, std::string> write_private(const std::filesystem::path& path,
                                               std::string_view bytes);

// Every character but ASCII letters, digits and "_" becomes one "_".
std::string sanitize(std::string_view text);

// The name under which a server's tool is offered to a model: "mcp__<server>__<tool>"
// sanitized and cut to 64 characters, with "_2", "_3", ... when `taken` holds it.
std::string exposed_name(std::string_view server, std::string_view tool,
                         const std::set<std::string>& taken);

// The server and tool parts of an exposed name; nothing without "mcp__".
std::optional<std::pair<std::string, std::string>> parse_function_name(std::string_view name);

} // namespace mcp::config
