// The tool-server client against the protocol's reference servers, installed
// by scripts/setup under tests/support/mcp-servers and run with node.
#include <filesystem>

#include <gtest/gtest.h>

#include "mcp/config.h"
#include "mcp/slots.h"
#include "support/app_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using types::Json;

// Built from the source folder fixed at compile time, so the tests do not depend on the working
// folder.
const fs::path kServers =
    fs::path(CORVANTHIS_SOURCE_DIR) / "tests/support/mcp-servers/node_modules";

// node as the client's search list finds it.
std::string node_path() {
  // The order counts when node is installed twice, because the test compares the launched path
  // with the log.
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"})
    if (fs::exists(fs::path(dir) / "node")) return (fs::path(dir) / "node").string();
  return "node";
}

// Writes a configuration with two servers into a temporary HOME. The tests connect one each by
// name, through the same commands the application registers.
struct Reference : ::testing::Test {
  support::TempDir home{"mcp-reference"};
  support::EnvGuard guard{"HOME", home.path().string()};
  support::TempDir root{"mcp-reference-root"};
  support::AppEnv env;

  Reference() {
    env.app.mcp = std::make_shared<mcp::Slots>();
    mcp::register_commands(env.dispatcher);
    const auto everything = kServers / "@modelcontextprotocol/server-everything/dist/index.js";
    const auto filesystem = kServers / "@modelcontextprotocol/server-filesystem/dist/index.js";
    // TOKEN has a value that is easy to search for, so a leak into a reply can be spotted. The
    // root folder passed to "files" is the one it may read from.
    support::write_file(
        home.path() / ".corvanthis" / "mcp.json",
        mcp::config::file_text(
            {{.name = "everything",
              .command = "node",
              .args = {everything.string()},
              .env = {{"TOKEN", "s3cr3tvalue"}}},
             {.name = "files", .command = "node", .args = {filesystem.string(), root.path()}}}));
  }
  // Both names are dropped although a test connects just one of them, so no node process is left
  // running.
  ~Reference() override {
    for (const char* name : {"everything", "files"})
      mcp::drop_connection(*env.app.mcp, name);
  }
  // The check sits here because ASSERT_TRUE returns from its function, which a constructor does
  // not allow. A fatal failure in SetUp also skips the test body.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kServers)) << "scripts/setup installs the reference servers";
  }
};

TEST_F(Reference, EverythingConnectsListsAndCalls) {
  auto connected = *env.call("mcp_connect", {{"name", "everything"}});
  ASSERT_EQ(connected["status"], "ok") << connected.dump();
  EXPECT_EQ(connected["info"], "mcp-servers/everything 2.0.0");
  // The reply names the variables that are set but not their values.
  EXPECT_EQ(connected["env_keys"], Json({"TOKEN"}));
  // Tied to the installed release of the server, as is the version above: updating it can change
  // both.
  ASSERT_EQ(connected["tools"].size(), 13u) << connected["tools"].dump();
  std::map<std::string, std::string> summaries;
  for (const auto& tool : connected["tools"])
    summaries[tool["name"]] = tool["schema_summary"];
  EXPECT_EQ(summaries["echo"], "message:string*");
  EXPECT_EQ(summaries["get-sum"], "a:number*, b:number*");
  const auto& log = connected["log"];
  ASSERT_FALSE(log.empty());
  // The log gives the resolved path and the number of arguments, not the arguments themselves.
  EXPECT_EQ(log[0], "[launched] " + node_path() + " (1 arg)");
  // The server's own output has no fixed place in the log, so the whole text is searched.
  EXPECT_NE(log.dump().find("Starting default (STDIO) server..."), std::string::npos) << log.dump();
  // Searches the complete reply, so the value is caught in whatever field it might appear.
  EXPECT_EQ(connected.dump().find("s3cr3tvalue"), std::string::npos);

  auto echoed = *env.call(
      "mcp_call_tool",
      {{"server", "everything"}, {"tool", "echo"}, {"arguments", {{"message", "héllo"}}}});
  // An exact match fixes the order of the two members and shows that é passes both ways without
  // being escaped.
  EXPECT_EQ(echoed.dump(), R"({"text":"Echo: héllo","is_error":false})");
  auto image = *env.call("mcp_call_tool",
                         {{"server", "everything"}, {"tool", "get-tiny-image"}, {"arguments", {}}});
  // The image data is replaced by a note with its type and encoded length, and the parts are
  // joined by line breaks.
  EXPECT_EQ(image["text"], "Here's the image you requested:\n[image content omitted: image/png, "
                           "5380 base64 chars]\nThe image above is the MCP logo.");
  // Repeated for the list, which is a separate reply and could leak the value on its own.
  EXPECT_EQ(env.call("mcp_list")->dump().find("s3cr3tvalue"), std::string::npos);
}

TEST_F(Reference, FilesystemRefusesAPathOutsideItsRoot) {
  auto connected = *env.call("mcp_connect", {{"name", "files"}});
  ASSERT_EQ(connected["status"], "ok") << connected.dump();
  auto refused = *env.call(
      "mcp_call_tool",
      {{"server", "files"}, {"tool", "read_text_file"}, {"arguments", {{"path", "/etc/passwd"}}}});
  // A refusal by the tool is still a completed call: the reply arrives with is_error set, not as a
  // failed command.
  EXPECT_EQ(refused["is_error"], true);
  // The text is matched up to "not in " because the folder after it is temporary and differs from
  // run to run.
  EXPECT_NE(refused["text"].get<std::string>().find(
                "Access denied - path outside allowed directories: /etc/passwd not in "),
            std::string::npos)
      << refused.dump();
}

} // namespace
