// What each external program is started with: its argument list, the
// environment entries set over the inherited environment (an empty value
// clears a variable), Codex's library server arguments, the Gemini CLI's
// isolation settings, and the context event that shows what the program got.
// Pure functions of their inputs.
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

// Claude Code's tool servers: the file written for it, the allowed tool
// patterns, and whether one of the user's own servers is in the file.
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

// The builder of the configuration's harness.
std::vector<std::string> harness_args(const types::AgentConfig& config,
                                      const std::optional<McpArgs>& mcp);

// Ten texts: five "-c" settings naming the library server "corvanthis_library".
std::vector<std::string> codex_library_args(const library::mcp_server::Launch& launch);

// The harness's own environment entries, in order. `endpoint` is the local
// model server's address, used when Claude Code or Codex names a model.
EnvPairs harness_env(const types::AgentConfig& config, std::string_view endpoint);

// The Gemini CLI's system settings for an isolated run, as compact JSON.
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
