// A built-in run's extensions: the skills it offers through `use_skill` and
// the tool servers connected for it. Built once by the session task before
// the step loop, then only read by the run's own task.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/config.h"
#include "mcp/hub.h"
#include "skills/skills.h"
#include "types/agent_config.h"
#include "types/json.h"

namespace agent {
class Session;
}

namespace agent::ext {

struct Reply {
  bool ok = false;
  std::string text;
};

struct Ext {
  std::vector<skills::Skill> skills; // in the order the configuration names them
  std::optional<mcp::hub::Hub> hub;  // absent when no connection was attempted

  // `use_skill` when there are skills, then (unless read-only) the hub's tools.
  std::vector<types::Json> schemas(types::Access access) const;
  // The `function.name` of each schema that has a string one.
  static std::vector<std::string> names(const std::vector<types::Json>& schemas);
  bool owns(std::string_view name) const;
  // The route of a tool-server tool, or nullptr.
  const mcp::hub::Route* route(std::string_view name) const;
  // Loads a skill or calls a server's tool (120 s limit). Blocks: the caller
  // races it against the stop flag.
  Reply call(std::string_view name, const types::Json& args) const;
  // Shuts the connected servers down, one after the other.
  void shutdown() const;
};

// Selects the configured skills among those discovered and connects the
// enabled servers when `mcp` is on, emitting a note for each skill not
// found and for each server's outcome. Blocks while servers start.
Ext build(Session& session, const std::vector<skills::Skill>& discovered,
          const std::vector<mcp::config::ServerConfig>& servers);

} // namespace agent::ext
