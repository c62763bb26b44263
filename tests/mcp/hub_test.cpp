/*
 * Connects a hub to real scripted servers and follows a tool from its published schema through its
 * route to the answer. connect returns the hub along with one report per configured server, and a
 * server that fails appears in the reports alone.
 */
#include <gtest/gtest.h>

#include "fake_server.h"
#include "mcp/hub.h"

namespace {

using types::Json;

TEST(Hub, ConnectsInConfigurationOrderAndRoutesEveryTool) {
  // The delay makes the first server ready later, so its place in the results must come from the
  // configuration. The two names differ, yet both sanitize to git_hub, which forces a clash.
  auto first = mcp_test::fake_server({"--info", "hub-a/1", "--slow-init", "300"}, {}, "git-hub");
  first.trusted = true;
  auto second = mcp_test::fake_server({"--info", "hub-b/1"}, {}, "git_hub");
  // Placed in the middle to show that a failure neither stops the next server nor shifts the
  // reports.
  mcp::config::ServerConfig missing{.name = "ghost", .command = "nope-hub-x"};

  auto [hub, reports] = mcp::hub::Hub::connect({first, missing, second});
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(mcp::hub::note_text(reports[0]), "MCP connected · git-hub: 3 tools");
  EXPECT_EQ(mcp::hub::note_text(reports[1]),
            "MCP failed · ghost: Could not find \"nope-hub-x\". Install it (for example Node.js "
            "for npx) or use the full path to the program.");
  EXPECT_EQ(mcp::hub::note_text(reports[2]), "MCP connected · git_hub: 3 tools");
  EXPECT_EQ(mcp::hub::note_text({.server = "one", .tools = 1}), "MCP connected · one: 1 tool");

  ASSERT_EQ(hub.clients.size(), 2u);
  ASSERT_EQ(hub.schemas.size(), 6u);
  // Compared with sorted members: the schema keeps the server's own order.
  EXPECT_EQ(nlohmann::json(hub.schemas[0]).dump(),
            nlohmann::json({{"function",
                             {{"description", "[git-hub] Echoes."},
                              {"name", "mcp__git_hub__echo"},
                              {"parameters",
                               {{"type", "object"},
                                {"properties", {{"message", {{"type", "string"}}}}},
                                {"required", {"message"}}}}}},
                            {"type", "function"}})
                .dump());
  // The second tool shows the smallest schema: the server prefix as description and a bare object
  // as parameters.
  EXPECT_EQ(hub.schemas[1]["function"]["description"], "[git-hub] ");
  EXPECT_EQ(hub.schemas[1]["function"]["parameters"], Json({{"type", "object"}}));
  // Index 3 is the second server's first tool. Its name is taken, so it gets "_2", while the route
  // keeps the server's own name "echo" for the call.
  EXPECT_EQ(hub.schemas[3]["function"]["name"], "mcp__git_hub__echo_2");
  const auto& route = hub.routes.at("mcp__git_hub__echo_2");
  EXPECT_EQ(route.tool, "echo");
  EXPECT_FALSE(route.trusted);
  EXPECT_TRUE(hub.routes.at("mcp__git_hub__echo").trusted);
  auto output = route.client->call_tool(route.tool, {{"message", "hi"}}, std::chrono::seconds(10));
  ASSERT_TRUE(output);
  EXPECT_EQ(output->text, "Echo: hi");

  // The processes are looked up straight after this, so it must not return before they have ended.
  hub.shutdown();
  EXPECT_TRUE(mcp_test::processes_with("hub-a/1").empty());
  EXPECT_TRUE(mcp_test::processes_with("hub-b/1").empty());
}

TEST(Hub, NoServersGiveAnEmptyHub) {
  auto [hub, reports] = mcp::hub::Hub::connect({});
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(hub.routes.empty());
}

} // namespace
