/*
 * Checks the mcp commands in two ways: through a dispatcher inside the test process, and through
 * the real tool run as separate processes. Both read their servers from .corvanthis/mcp.json under
 * HOME, so HOME points to a temporary folder. In the first way the connections live in
 * env.app.mcp, one slot for each server name. A connect fills the slot, a disconnect or an exit
 * leaves its info and log to be listed, and drop_connection removes it.
 */
#include <signal.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "../terminal/ipc_driver.h"
#include "core/state.h"
#include "fake_server.h"
#include "mcp/slots.h"
#include "support/app_env.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using types::Json;

std::string config_text(const std::vector<mcp::config::ServerConfig>& servers) {
  return mcp::config::file_text(servers);
}

struct CommandsTest : ::testing::Test {
  // The order of these members matters: HOME is already redirected when env is built, and env is
  // destroyed before the guard and the folder.
  support::TempDir home{"mcp-commands"};
  support::EnvGuard guard{"HOME", home.path().string()};
  support::AppEnv env;

  CommandsTest() {
    env.app.mcp = std::make_shared<mcp::Slots>();
    mcp::register_commands(env.dispatcher);
  }
  ~CommandsTest() override {
    // Goes by the names in the file at that moment, so a test that rewrites the file must keep the
    // name of a server it has started. The body runs before the members are destroyed, so HOME
    // still points to the temporary folder.
    for (const auto& server : mcp::config::load())
      mcp::drop_connection(*env.app.mcp, server.name);
  }
  void configure(const std::vector<mcp::config::ServerConfig>& servers) {
    // May be called again during a test: the next connect works from the new file.
    support::write_file(home.path() / ".corvanthis" / "mcp.json", config_text(servers));
  }
  Json row(const std::string& name) {
    const Json rows = env.call("mcp_list").value_or(Json::array());
    for (const auto& r : rows)
      if (r["name"] == name) return r;
    // Becomes a JSON null, which a caller can tell from a row.
    return nullptr;
  }
};

TEST_F(CommandsTest, ListShowsIdleRowsWithoutValues) {
  // With no file written yet, the list is empty and not an error.
  EXPECT_EQ(*env.call("mcp_list"), Json::array());
  support::write_file(home.path() / ".corvanthis" / "mcp.json",
                      R"({"mcpServers":{"b":{"command":"x","args":["x",5]},"A":{"command":"x"},
                          "a":{"command":"x","env":{"TOKEN":"s3cr3tvalue"}},"u":{"command":"x","url":null}}})");
  auto rows = *env.call("mcp_list");
  // Four servers are written but three are listed: "u" is left out because it has a url key, even
  // a null one. The rows come in name order, not file order, and the number 5 becomes the argument
  // "5".
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["name"], "A");
  // The whole row is compared, so the value of TOKEN cannot slip in under some other key.
  EXPECT_EQ(rows[1].dump(), R"({"name":"a","command":"x","args":[],"env_keys":["TOKEN"],)"
                            R"("enabled":true,"trusted":false,"status":"idle","info":"",)"
                            R"("error":null,"tools":[],"log":[]})");
  EXPECT_EQ(rows[2]["args"], Json({"x", "5"}));
}

TEST_F(CommandsTest, ConnectCallDisconnect) {
  configure({mcp_test::fake_server({"--info", "fake/1.0"}, {{"TOKEN", "s3cr3tvalue"}}),
             {.name = "missing", .command = "nope-x"}});
  // A tool call does not start the server by itself.
  EXPECT_EQ(
      env.call("mcp_call_tool", {{"server", "fake"}, {"tool", "echo"}, {"arguments", {}}}).error(),
      "Connect the server first.");
  EXPECT_EQ(env.call("mcp_connect", {{"name", "zz"}}).error(), "No server named zz.");

  // A configured server that cannot start is still a successful command: the failure is told in
  // the row. Only an unknown name makes the command itself fail.
  auto missing = *env.call("mcp_connect", {{"name", "missing"}});
  EXPECT_EQ(missing["status"], "failed");
  EXPECT_EQ(missing["error"], "Could not find \"nope-x\". Install it (for example Node.js for "
                              "npx) or use the full path to the program.");

  auto connected = *env.call("mcp_connect", {{"name", "fake"}});
  EXPECT_EQ(connected["status"], "ok");
  EXPECT_EQ(connected["info"], "fake 1.0");
  ASSERT_EQ(connected["tools"].size(), 3u);
  // The star marks a required argument.
  EXPECT_EQ(connected["tools"][0]["schema_summary"], "message:string*");
  EXPECT_EQ(connected["tools"][1]["schema_summary"], "(no arguments)");
  // The environment value must not appear anywhere in the row, its log included.
  EXPECT_EQ(connected.dump().find("s3cr3tvalue"), std::string::npos);
  EXPECT_TRUE(connected["log"][0].get<std::string>().starts_with("[launched] "));

  auto echoed =
      *env.call("mcp_call_tool",
                {{"server", "fake"}, {"tool", "echo"}, {"arguments", {{"message", "héllo"}}}});
  EXPECT_EQ(echoed.dump(), R"({"text":"Echo: héllo","is_error":false})");
  auto flagged = *env.call(
      "mcp_call_tool",
      {{"server", "fake"}, {"tool", "result"}, {"arguments", {{"result", {{"isError", true}}}}}});
  // A tool that reports an error is a normal answer with its flag set, not a failed command.
  EXPECT_EQ(flagged["is_error"], true);

  EXPECT_EQ(*env.call("mcp_disconnect", {{"name", "fake"}}), Json(nullptr));
  // Disconnecting a name that was never connected succeeds as well.
  EXPECT_EQ(*env.call("mcp_disconnect", {{"name", "never"}}), Json(nullptr));
  auto idle = row("fake");
  EXPECT_EQ(idle["status"], "idle");
  EXPECT_EQ(idle["info"], "fake 1.0");
  // A disconnect clears the tools but keeps the info and the log.
  EXPECT_TRUE(idle["tools"].empty());
  EXPECT_FALSE(idle["log"].empty());
}

TEST_F(CommandsTest, AServerThatExitsShowsFailed) {
  configure({mcp_test::fake_server()});
  ASSERT_EQ((*env.call("mcp_connect", {{"name", "fake"}}))["status"], "ok");
  EXPECT_EQ(env.call("mcp_call_tool",
                     {{"server", "fake"}, {"tool", "exit"}, {"arguments", {{"code", 3}}}})
                .error(),
            "Server exited (status 3). See its log.");
  auto failed = row("fake");
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "The server exited. See its log.");
  EXPECT_EQ(failed["log"].back(), "[exited] status 3");
  // Unlike a disconnect, an exit keeps the tools in the row, though they can no longer be called.
  EXPECT_EQ(failed["tools"].size(), 3u);
  EXPECT_EQ(
      env.call("mcp_call_tool", {{"server", "fake"}, {"tool", "echo"}, {"arguments", {}}}).error(),
      "Connect the server first.");
  // A failed reconnect keeps the earlier info next to the new error.
  configure({{.name = "fake", .command = "nope-x"}});
  auto again = *env.call("mcp_connect", {{"name", "fake"}});
  EXPECT_EQ(again["status"], "failed");
  EXPECT_EQ(again["info"], "fake 1.0");
}

TEST_F(CommandsTest, DropConnectionStopsTheServer) {
  configure({mcp_test::fake_server()});
  ASSERT_EQ((*env.call("mcp_connect", {{"name", "fake"}}))["status"], "ok");
  std::optional<std::uint32_t> pid;
  {
    std::lock_guard lock(env.app.mcp->mutex);
    // The pid is copied under the lock because the slot is gone after the drop.
    pid = env.app.mcp->slots.at("fake").client->pid();
  }
  mcp::drop_connection(*env.app.mcp, "fake");
  EXPECT_TRUE(env.app.mcp->slots.empty());
  // Checked once, without polling: the process must already be gone when drop_connection returns.
  EXPECT_NE(::kill(static_cast<pid_t>(*pid), 0), 0);
}

TEST_F(CommandsTest, ReconnectAndAConnectOutlivingItsSlot) {
  // The temporary path is passed to the server as an argument, so the search finds this test's
  // processes and not those of a parallel run.
  const std::string tag = "--tag " + home.path().string();
  // The 400 ms delay keeps the handshake open long enough for the second half to drop the slot
  // during a connect.
  configure({mcp_test::fake_server({"--slow-init", "400", "--tag", home.path().string()})});
  ASSERT_EQ((*env.call("mcp_connect", {{"name", "fake"}}))["status"], "ok");
  const auto first = mcp_test::processes_with(tag);
  ASSERT_EQ(first.size(), 1u);
  // A reconnect stops the old server before it starts the new one.
  ASSERT_EQ((*env.call("mcp_connect", {{"name", "fake"}}))["status"], "ok");
  const auto second = mcp_test::processes_with(tag);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second, first);

  mcp::drop_connection(*env.app.mcp, "fake");
  auto pending = std::async(std::launch::async, [&] {
    return env.call("mcp_connect", {{"name", "fake"}});
  });
  // The slot shows that the connect has begun. A drop before that would find nothing to remove.
  ASSERT_TRUE(terminal_test::Ipc::poll(5s, [&] {
    std::lock_guard lock(env.app.mcp->mutex);
    return env.app.mcp->slots.contains("fake");
  }));
  mcp::drop_connection(*env.app.mcp, "fake");
  auto answered = pending.get();
  ASSERT_TRUE(answered);
  // A connect that finishes without its slot answers idle, and the server it started must not be
  // left running.
  EXPECT_EQ((*answered)["status"], "idle");
  EXPECT_TRUE(mcp_test::processes_with(tag).empty());
}

TEST(SchemaSummary, Cases) {
  // Types in a list are joined with a bar, and a property without a type reads "any". The 3 among
  // the required names is passed over.
  struct Case {
    Json schema;
    std::string summary;
  } cases[] = {
      {Json::object(), "(no arguments)"},
      {{{"properties", Json::object()}}, "(no arguments)"},
      {{{"properties", {{"recursive", {{"type", "boolean"}}}, {"path", {{"type", "string"}}}}},
        {"required", {"path", 3}}},
       "path:string*, recursive:boolean"},
      {{{"properties", {{"v", {{"type", {"string", "null"}}}}, {"w", Json::object()}}}},
       "v:string|null, w:any"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mcp::schema_summary(c.schema), c.summary) << c.schema.dump();
}

// Held connections through the real tool, one line answered before the next.
TEST(IpcTool, HeldConnectionAndAGroupThatIgnoresItsInput) {
  support::TempDir root{"mcp-ipc"};
  const auto data = root / "data";
  std::filesystem::create_directories(data);
  // The driver sets HOME to the data folder's parent.
  support::write_file(root / ".corvanthis" / "mcp.json",
                      mcp::config::file_text({mcp_test::fake_server(
                          {"--ignore-eof", "--tag", root.path().string()}, {}, "stubborn")}));
  terminal_test::Ipc ipc(data);
  // send returns a handle for the request, and answer waits for the reply that belongs to it.
  auto connected = ipc.answer(ipc.send("mcp_connect", {{"name", "stubborn"}}));
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_EQ((*connected)["status"], "ok");
  auto echoed = ipc.answer(
      ipc.send("mcp_call_tool",
               {{"server", "stubborn"}, {"tool", "echo"}, {"arguments", {{"message", "x"}}}}));
  ASSERT_TRUE(echoed);
  EXPECT_EQ((*echoed)["text"], "Echo: x");
  auto listed = ipc.answer(ipc.send("mcp_list", Json::object()));
  ASSERT_TRUE(listed);
  const std::string launched = (*listed)[0]["log"][0];
  EXPECT_TRUE(launched.starts_with("[launched] ")) << launched;
  // The pid is not in the view; find the group by the program's path.
  const auto found = mcp_test::processes_with("--tag " + root.path().string());
  ASSERT_EQ(found.size(), 1u);
  const pid_t pid = found[0];
  // The server ignores the end of its input, so the disconnect has to wait before the group is
  // killed. The longer limit allows for that.
  ASSERT_TRUE(ipc.answer(ipc.send("mcp_disconnect", {{"name", "stubborn"}}), 10s));
  EXPECT_TRUE(terminal_test::Ipc::poll(3s, [&] { return ::kill(-pid, 0) != 0; }));
  EXPECT_EQ(ipc.finish(), std::optional<int>(0));
}

// Changes from several processes at once, each with many changes in flight.
TEST(IpcTool, ParallelSavesFromFourProcessesKeepEveryServer) {
  support::TempDir root{"mcp-ipc-saves"};
  std::vector<std::unique_ptr<terminal_test::Ipc>> tools;
  // Each process has its own data folder, but all four folders share one parent. They therefore
  // share HOME and compete for the same mcp.json.
  for (int p = 0; p < 4; ++p) {
    std::filesystem::create_directories(root / fmt::format("data{}", p));
    tools.push_back(std::make_unique<terminal_test::Ipc>(root / fmt::format("data{}", p)));
  }
  std::vector<std::vector<int>> lines(tools.size());
  // The outer loop runs over the saves, so the processes take turns. No answer is read until all
  // 60 requests are out, which keeps many changes in flight.
  for (int s = 0; s < 15; ++s)
    for (std::size_t p = 0; p < tools.size(); ++p)
      lines[p].push_back(
          tools[p]->send("mcp_save_server", {{"server",
                                              {{"name", fmt::format("p{}-s{}", p, s)},
                                               {"command", "srv"},
                                               {"args", Json::array()},
                                               {"env", Json::object()},
                                               {"original", nullptr}}}}));
  for (std::size_t p = 0; p < tools.size(); ++p)
    for (int k : lines[p]) {
      auto saved = tools[p]->answer(k, 30s);
      EXPECT_TRUE(saved) << saved.error();
    }
  // Needed only for the load in this process, as the driver sets HOME for the tools.
  support::EnvGuard guard{"HOME", root.path().string()};
  // 4 processes × 15 saves = 60. If two processes changed the same old copy of the file, one save
  // would overwrite the other and the count would fall short.
  EXPECT_EQ(mcp::config::load().size(), 60u);
  // The lock file stays beside the config after the saves are done.
  EXPECT_TRUE(std::filesystem::exists(root / ".corvanthis" / "mcp.json.lock"));
  for (auto& tool : tools)
    EXPECT_EQ(tool->finish(), std::optional<int>(0));
}

} // namespace
