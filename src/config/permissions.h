// The permission catalogue of the framework and plugin modules, and the tables
// that decide which module commands ("plugin:<module>|<command>") each window
// may call. All tables are generated from permissions.json at build time.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace config {

struct Permission {
  std::string_view id;
  std::span<const std::string_view> allow;
  std::span<const std::string_view> deny;
  std::string_view allow_scope; // JSON text of the scope entries; empty when absent
  std::string_view deny_scope;
};

struct PermissionSet {
  std::string_view id;
  std::string_view description;
  // "allow-x" names a permission of the same module; "module:id" another
  // module's entry (split at the last ':').
  std::span<const std::string_view> members;
};

struct Module {
  std::string_view key; // "autostart", "core", "core:window", ...
  PermissionSet default_set;
  std::span<const Permission> permissions; // by identifier, byte order
  std::span<const PermissionSet> sets;     // named sets (none)
};

struct Grant {
  std::span<const std::string_view> windows;  // exact labels
  std::span<const std::string_view> webviews; // exact labels
};

struct CommandEntry {
  std::string_view key; // "plugin:window|title"
  std::span<const Grant> grants;
};

struct GlobalScope {
  std::string_view module; // "opener"
  std::span<const std::string_view> allow_urls;
  std::span<const std::string_view> deny_urls;
};

// Modules ordered by key, byte order.
std::span<const Module> catalogue();
std::span<const CommandEntry> allowed_commands(); // ordered by key
std::span<const CommandEntry> denied_commands();
std::span<const GlobalScope> global_scopes();

const Module* find_module(std::string_view key);
const Permission* find_permission(const Module& module, std::string_view id);

enum class Origin { Local, Remote };

// The check of one call before any handler runs. Application commands (no
// "plugin:" prefix) pass from local pages only. The refusal is
// "Command {key} not allowed by ACL".
std::expected<void, std::string> check_call(std::string_view key, std::string_view window,
                                            std::string_view webview, Origin origin);

// "*" matches any run of characters, "/" included; everything else literally.
bool wildcard_match(std::string_view pattern, std::string_view text);

// The opener's address test: "Not allowed to open url {url}[ with {program}]".
std::expected<void, std::string> check_open_url(std::string_view url,
                                                std::optional<std::string_view> with);

} // namespace config
