// The tool servers of one built-in agent run: every enabled server started at
// once, its tools offered to the model as mcp__server__tool, and the routes
// from those names back to the server and tool. Built once by `connect`, then
// only read by the run's own task.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mcp/client.h"
#include "mcp/config.h"
#include "types/json.h"

namespace mcp::hub {

struct Route {
  std::shared_ptr<client::Client> client;
  std::string tool; // the tool's own name on its server
  bool trusted = false;
};

// One per enabled server, in configuration order: `tools` when it connected,
// else `error`.
struct ConnectReport {
  std::string server;
  std::optional<std::size_t> tools;
  std::optional<std::string> error;
};

// "MCP connected · {}: {} tool{}" or "MCP failed · {}: {}".
std::string note_text(const ConnectReport& report);

struct Hub {
  std::vector<std::shared_ptr<client::Client>> clients;
  std::vector<types::Json> schemas;
  std::map<std::string, Route> routes;

  // Starts and lists every server concurrently and waits for all; a server
  // that fails is reported and left out. Never fails as a whole.
  static std::pair<Hub, std::vector<ConnectReport>>
  connect(const std::vector<config::ServerConfig>& servers);

  // Shuts every client down, in list order.
  void shutdown() const;
};

} // namespace mcp::hub
