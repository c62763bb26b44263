// What each external program is started with: its argument list, the
// environment entries set over the inherited environment (an empty value
// clears a variable), the library server's arguments and the isolation
// settings of the programs that take them, and the context event that shows
// what the program got. Pure functions of their inputs; each harness's
// builders are defined in its own file under harnesses/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library/mcp_server.h"
#include "types/agent_config.h"
#include "types/agent_event.h"

namespace agent::cli {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The tool servers of a program that takes them: the file written for it,
// the allowed tool patterns, and whether one of the user's own servers is in
// the file.
struct McpArgs {
  std::string config_path;
  std::vector<std::string> allowed;
  bool user_servers = false;
};

std::vector<std::string> claude_args(const types::AgentConfig& config,
                                     const std::optional<McpArgs>& mcp);
std::vector<std::string> codex_args(const types::AgentConfig& config);
std::vector<std::string> gemini_args(const types::AgentConfig& config);
std::vector<std::string> cursor_args(const types::AgentConfig& config);
std::vector<std::string> opencode_args(const types::AgentConfig& config);
std::vector<std::string> grok_args(const types::AgentConfig& config);
std::vector<std::string> antigravity_args(const types::AgentConfig& config);

// The builder of the configuration's harness, read from its descriptor.
std::vector<std::string> harness_args(const types::AgentConfig& config,
                                      const std::optional<McpArgs>& mcp);

// Ten texts: five "-c" settings naming the library server "corvanthis_library".
std::vector<std::string> codex_library_args(const library::mcp_server::Launch& launch);

// The harness's own environment entries, in order. `endpoint` is the local
// model server's address, used by a harness that routes a named model there.
EnvPairs harness_env(const types::AgentConfig& config, std::string_view endpoint);

// The system settings of an isolated run, as compact JSON.
std::string gemini_settings(bool web);

// The model, trimmed, is not empty.
bool names_model(const types::AgentConfig& config);

} // namespace agent::cli

namespace agent::context {

// What an external program was given: the objective, the flags and the
// environment names (never the values).
types::AgentEvent cli(std::string_view name, std::string_view objective,
                      const std::vector<std::string>& args, const cli::EnvPairs& env,
                      std::optional<std::uint64_t> window);

} // namespace agent::context
