/*
 * Connects to a set of tool servers and builds what a model needs to call their tools: the schemas
 * to offer and the routes back to the clients. Servers are contacted in parallel, but names are
 * assigned afterwards on the calling thread in list order, so slow answers do not change them.
 */
#include "mcp/hub.h"

#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>

namespace mcp::hub {
namespace {

using namespace std::chrono_literals;
using types::Json;

constexpr auto kStartTimeout = 20s;
constexpr auto kListTimeout = 20s;

struct Outcome {
  std::shared_ptr<client::Client> client;
  std::vector<client::Tool> tools;
  std::string error;
};

// A client whose tools cannot be listed is shut down here, because the caller receives only the
// error text. A null client marks failure.
Outcome reach(const config::ServerConfig& server) {
  auto started = client::Client::start(server, kStartTimeout);
  if (!started) return {.error = std::move(started.error().message)};
  auto tools = started->client->list_tools(kListTimeout);
  if (!tools) {
    started->client->shutdown();
    return {.error = std::move(tools.error())};
  }
  return {.client = std::move(started->client), .tools = std::move(*tools)};
}

Json schema_of(const std::string& server, const client::Tool& tool, const std::string& exposed) {
  Json parameters = tool.input_schema;
  if (parameters.is_object() && !parameters.contains("type")) parameters["type"] = "object";
  return Json{{"function",
               {{"description", fmt::format("[{}] {}", server, tool.description)},
                {"name", exposed},
                {"parameters", std::move(parameters)}}},
              {"type", "function"}};
}

} // namespace

// A set tool count marks success, so a server offering none still reads as connected, with "0
// tools".
std::string note_text(const ConnectReport& report) {
  if (report.tools)
    return fmt::format("MCP connected · {}: {} tool{}", report.server, *report.tools,
                       *report.tools == 1 ? "" : "s");
  return fmt::format("MCP failed · {}: {}", report.server, report.error.value_or(""));
}

std::pair<Hub, std::vector<ConnectReport>>
Hub::connect(const std::vector<config::ServerConfig>& servers) {
  // Sized before the threads start, so each worker writes only its own element and needs no lock.
  std::vector<Outcome> outcomes(servers.size());
  {
    std::vector<std::jthread> workers;
    workers.reserve(servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i)
      workers.emplace_back([&, i] { outcomes[i] = reach(servers[i]); });
  } // joins every worker

  Hub hub;
  std::vector<ConnectReport> reports;
  std::set<std::string> taken;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const auto& server = servers[i];
    Outcome& outcome = outcomes[i];
    if (!outcome.client) {
      reports.push_back({.server = server.name, .error = std::move(outcome.error)});
      continue;
    }
    for (const auto& tool : outcome.tools) {
      // `taken` spans all servers: tool "run" of "a-b" and of "a_b" both sanitize to
      // "mcp__a_b__run", so the second becomes "mcp__a_b__run_2".
      std::string exposed = config::exposed_name(server.name, tool.name, taken);
      taken.insert(exposed);
      hub.schemas.push_back(schema_of(server.name, tool, exposed));
      // The route keeps the tool's own name, since the exposed one may be altered or cut.
      hub.routes[exposed] =
          Route{.client = outcome.client, .tool = tool.name, .trusted = server.trusted};
    }
    reports.push_back({.server = server.name, .tools = outcome.tools.size()});
    hub.clients.push_back(std::move(outcome.client));
  }
  return {std::move(hub), std::move(reports)};
}

void Hub::shutdown() const {
  for (const auto& client : clients)
    client->shutdown();
}

} // namespace mcp::hub
