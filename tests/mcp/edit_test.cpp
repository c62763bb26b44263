/*
 * Sends the commands that edit and import servers through the dispatcher and checks both the reply
 * and the file left on disk. The configuration, the import sources and the log of a fake folder
 * opener live under one temporary HOME. Live connections sit in env.app.mcp, so a rename has to
 * change the file and that table together. Saving, deleting and setting flags answer null on
 * success; an import answers with a report. Refusals come back as error text.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/state.h"
#include "fake_server.h"
#include "mcp/edit.h"
#include "mcp/slots.h"
#include "support/app_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using types::Json;

// Starts with a space because the path of the file is put in front of it.
const std::string kUnreadable = " could not be read, so it was left unchanged. Fix or move it, "
                                "then try again.";

// Members are built from top to bottom: home comes first because later ones use its path, and the
// environment is set before AppEnv is constructed.
struct EditTest : ::testing::Test {
  support::TempDir home{"mcp-edit"};
  support::EnvGuard home_env{"HOME", home.path().string()};
  // Unset, so that the Claude Desktop path falls back to .config under HOME.
  support::EnvGuard config_env{"XDG_CONFIG_HOME", std::nullopt};
  // An address with no socket behind it keeps the tests from reaching a real file manager.
  support::EnvGuard bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"};
  support::EnvGuard display{"DISPLAY", std::nullopt};
  // The temporary bin folder comes first, so the fake xdg-open is found ahead of an installed one.
  support::EnvGuard path_env{"PATH", (home.path() / "bin").string() + ":/usr/bin:/bin"};
  support::AppEnv env;
  fs::path file = home.path() / ".corvanthis" / "mcp.json";

  EditTest() {
    env.app.mcp = std::make_shared<mcp::Slots>();
    mcp::register_commands(env.dispatcher);
    // Records what the folder opener was handed.
    support::write_file(home / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" +
                                                   (home / "opened").string() + "\"\n");
    // Without the execute bit the script could not be started as a program.
    chmod((home / "bin/xdg-open").c_str(), 0755);
  }
  // Ends the connections of the servers still in the file, so their processes do not outlive the
  // test. The members are still alive while this body runs, so load reads the temporary HOME. A
  // renamed server is reached under its new name.
  ~EditTest() override {
    for (const auto& server : mcp::config::load())
      mcp::drop_connection(*env.app.mcp, server.name);
  }
  std::expected<Json, std::string> save(Json server) {
    return env.call("mcp_save_server", {{"server", std::move(server)}});
  }
};

TEST_F(EditTest, SaveValidatesTrimsAndWritesThePrivateLayout) {
  // Name, command and arguments are trimmed. The blank argument and the variable with a blank name
  // are dropped, although load keeps an empty argument it finds in the file.
  ASSERT_EQ(*save({{"name", " files "},
                   {"command", " node "},
                   {"args", {" a ", "  "}},
                   {"env", {{"TOKEN", "abcd"}, {"  ", "dropped"}}}}),
            nullptr);
  EXPECT_EQ(support::read_file(file),
            "{\n  \"mcpServers\": {\n    \"files\": {\n      \"args\": [\n"
            "        \"a\"\n      ],\n      \"command\": \"node\",\n"
            "      \"enabled\": true,\n      \"env\": {\n        \"TOKEN\": "
            "\"abcd\"\n      },\n      \"trusted\": false\n    }\n  }\n}");
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // No temporary sibling is left; the lock file of changes stays beside it.
  for (const auto& entry : fs::directory_iterator(file.parent_path()))
    EXPECT_TRUE(entry.path().filename() == "mcp.json" || entry.path().filename() == "mcp.json.lock")
        << entry.path();

  // The accented letter shows that "letters" means ASCII. The last entry has no "original", so it
  // is an addition and collides with "files".
  const std::vector<std::pair<Json, std::string>> refused = {
      {{{"name", ""}, {"command", "x"}}, "Name is required."},
      {{{"name", "my.server"}, {"command", "x"}}, "Name may only use letters, digits, - and _."},
      {{{"name", "\u00e9"}, {"command", "x"}}, "Name may only use letters, digits, - and _."},
      {{{"name", "ok"}, {"command", "  "}}, "Command is required."},
      {{{"name", "files"}, {"command", "x"}}, "A server with that name already exists."},
  };
  // Taken after the first save, to show that the refusals do not touch the file.
  const std::string before = support::read_file(file);
  for (const auto& [server, message] : refused)
    EXPECT_EQ(save(server).error(), message) << server.dump();
  EXPECT_EQ(support::read_file(file), before);
  // Names are compared with their case, so "Files" may stand beside "files".
  EXPECT_TRUE(save({{"name", "Files"}, {"command", "x"}}));
  EXPECT_TRUE(save({{"name", "files-2_b"}, {"command", "x"}}));
  EXPECT_FALSE(save({{"command", "x"}}));
}

TEST_F(EditTest, EditKeepsMaskedValuesAndFlagsAndRenameDropsTheConnection) {
  ASSERT_TRUE(save({{"name", "files"}, {"command", "node"}, {"env", {{"TOKEN", "abcd"}}}}));
  ASSERT_TRUE(save({{"name", "docs"}, {"command", "node"}}));
  // Both flags are moved off their defaults, so that losing them in the edit below would show.
  ASSERT_TRUE(
      env.call("mcp_set_flags", {{"name", "files"}, {"trusted", true}, {"enabled", false}}));
  // Four bullets stand for a stored value the editor did not change. TOKEN has one and keeps
  // "abcd"; NEW has none, so it is saved as empty and the bullets never reach the file.
  const std::string mask = "\u2022\u2022\u2022\u2022";
  ASSERT_TRUE(save({{"name", "files"},
                    {"command", "node2"},
                    {"env", {{"TOKEN", mask}, {"NEW", mask}}},
                    {"original", "files"}}));
  auto servers = mcp::config::load();
  ASSERT_EQ(servers.size(), 2u);
  // Index 1 is "files", since "docs" sorts before it. The edit sent no flags, so those checked
  // below come from the stored entry.
  EXPECT_EQ(servers[1].env, (std::map<std::string, std::string>{{"NEW", ""}, {"TOKEN", "abcd"}}));
  EXPECT_FALSE(servers[1].enabled);
  EXPECT_TRUE(servers[1].trusted);
  // Naming an original does not lift the check for a taken name: a rename must not overwrite
  // another server.
  EXPECT_EQ(save({{"name", "docs"}, {"command", "x"}, {"original", "files"}}).error(),
            "A server with that name already exists.");

  // A connected server renamed: the old name and its process are gone.
  auto fake = mcp_test::fake_server({"--info", "edit-rename/1"}, {}, "live");
  ASSERT_TRUE(save({{"name", "live"}, {"command", fake.command}, {"args", fake.args}}));
  ASSERT_EQ((*env.call("mcp_connect", {{"name", "live"}}))["status"], "ok");
  // The tag is one of the server's arguments, so it shows in the process list. Finding it here
  // gives meaning to the empty result after the rename.
  ASSERT_FALSE(mcp_test::processes_with("edit-rename/1").empty());
  ASSERT_TRUE(save(
      {{"name", "moved"}, {"command", fake.command}, {"args", fake.args}, {"original", "live"}}));
  // Checked without waiting, so the process must have ended by the time the save returns.
  EXPECT_TRUE(mcp_test::processes_with("edit-rename/1").empty());
  EXPECT_FALSE(env.app.mcp->slots.contains("live"));
  std::vector<std::string> names;
  for (const auto& server : mcp::config::load())
    names.push_back(server.name);
  EXPECT_EQ(names, (std::vector<std::string>{"docs", "files", "moved"}));
  // An unknown original is an addition with the default flags.
  ASSERT_TRUE(save({{"name", "fresh"}, {"command", "x"}, {"original", "ghost"}}));
  EXPECT_TRUE(mcp::config::load()[2].enabled); // docs, files, fresh, moved
}

TEST_F(EditTest, DeleteAndFlags) {
  // Deleting an unknown name succeeds, and it still writes: the file did not exist before this
  // call.
  EXPECT_EQ(*env.call("mcp_delete_server", {{"name", "nobody"}}), nullptr);
  EXPECT_EQ(support::read_file(file), "{\n  \"mcpServers\": {}\n}");
  EXPECT_EQ(env.call("mcp_set_flags", {{"name", "ghost"}}).error(), "No server named ghost.");
  ASSERT_TRUE(save({{"name", "a"}, {"command", "x"}}));
  // Both flags are optional, so a call with neither succeeds.
  EXPECT_EQ(*env.call("mcp_set_flags", {{"name", "a"}}), nullptr);
  // The command refuses a flag that is not a boolean, whereas load falls back to the default for
  // one in the file.
  EXPECT_FALSE(env.call("mcp_set_flags", {{"name", "a"}, {"enabled", "yes"}}));
  ASSERT_TRUE(env.call("mcp_delete_server", {{"name", "a"}}));
  EXPECT_TRUE(mcp::config::load().empty());
}

TEST_F(EditTest, AFileThatCannotBeReadIsNeverReplaced) {
  // A valid source with one server to add, so the import below can fail because of the
  // configuration file alone.
  support::write_file(home / ".claude.json", R"({"mcpServers":{"x":{"command":"npx"}}})");
  // load returns an empty list for texts like these. A change built on that list would replace
  // what the user wrote, so the commands have to tell an unreadable file from an empty one.
  for (const std::string text : {"{\"mcpServers\": [", "[]", "{\"mcpServers\": []}", "\xff{}"}) {
    support::write_file(file, text);
    const std::string expected = file.string() + kUnreadable;
    EXPECT_EQ(save({{"name", "a"}, {"command", "x"}}).error(), expected);
    EXPECT_EQ(env.call("mcp_delete_server", {{"name", "a"}}).error(), expected);
    EXPECT_EQ(env.call("mcp_set_flags", {{"name", "a"}}).error(), expected);
    EXPECT_EQ(env.call("mcp_import", {{"source", "claude_code"}}).error(), expected);
    EXPECT_EQ(support::read_file(file), text);
  }
}

TEST_F(EditTest, ImportsStdioServersOnce) {
  const fs::path source = home / ".claude.json";
  // One entry for each outcome. "local" can be added, the others lack a command or are not
  // objects, and "inner" sits under "projects", where it is not looked for: it appears in no list
  // of the report.
  support::write_file(source, R"({"mcpServers":{"web":{"type":"sse","url":"u"},"only":{"url":"u"},
      "bad":"x","nocmd":{},"local":{"command":"npx","enabled":false,"trusted":true},
      "typed":{"type":"stdio"}},"projects":{"p":{"mcpServers":{"inner":{"command":"x"}}}}})");
  auto report = *env.call("mcp_import", {{"source", "claude_code"}});
  // Comparing the text fixes the member order too. The skipped entries are sorted by name, not
  // listed in file order.
  EXPECT_EQ(report.dump(),
            Json({{"label", "Claude Code"},
                  {"path", source.string()},
                  {"added", {"local"}},
                  {"existing", Json::array()},
                  {"skipped",
                   {"bad (not an object)", "nocmd (no command, stdio only)",
                    "only (remote transport, stdio only)", "typed (stdio transport, stdio only)",
                    "web (sse transport, stdio only)"}},
                  {"error", nullptr}})
                .dump());
  auto servers = mcp::config::load();
  ASSERT_EQ(servers.size(), 1u);
  // The source said enabled false and trusted true. Neither is taken over, so an imported server
  // starts without trust.
  EXPECT_TRUE(servers[0].enabled);
  EXPECT_FALSE(servers[0].trusted);

  // An import that adds nothing must not rewrite the file, which the unchanged time shows.
  const auto written = fs::last_write_time(file);
  auto again = *env.call("mcp_import", {{"source", "claude_code"}});
  EXPECT_EQ(again["added"], Json::array());
  EXPECT_EQ(again["existing"], Json({"local"}));
  EXPECT_EQ(fs::last_write_time(file), written);

  // Trouble with the source is told in the report's "error" while the call itself succeeds. An
  // empty "mcpServers" and one of the wrong type get the same message.
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"{", ".claude.json is not valid JSON."},
      {R"({"mcpServers":{}})", "No mcpServers in .claude.json."},
      {R"({"mcpServers":[]})", "No mcpServers in .claude.json."},
  };
  for (const auto& [text, error] : broken) {
    support::write_file(source, text);
    auto answer = *env.call("mcp_import", {{"source", "claude_code"}});
    EXPECT_EQ(answer["error"], error);
    EXPECT_EQ(answer["skipped"], Json::array());
  }
  auto desktop = *env.call("mcp_import", {{"source", "claude_desktop"}});
  EXPECT_EQ(desktop["label"], "Claude Desktop");
  EXPECT_EQ(desktop["path"], (home.path() / ".config/Claude/claude_desktop_config.json").string());
  EXPECT_EQ(desktop["error"], "claude_desktop_config.json was not found.");
  // An unknown source fails the call itself, so there is no report to read.
  EXPECT_EQ(env.call("mcp_import", {{"source", "cursor"}}).error(),
            "Unknown import source cursor.");
}

TEST_F(EditTest, PathsAndRevealingTheConfiguration) {
  auto paths = *env.call("mcp_paths");
  EXPECT_EQ(paths.dump(),
            Json({{"config", file.string()},
                  {"claude_desktop",
                   (home.path() / ".config/Claude/claude_desktop_config.json").string()},
                  {"claude_code", (home.path() / ".claude.json").string()}})
                .dump());
  {
    // Set for this block alone. The folder replaces HOME/.config, so "Claude" follows it directly.
    support::EnvGuard config("XDG_CONFIG_HOME", (home.path() / "cfg").string());
    EXPECT_EQ((*env.call("mcp_paths"))["claude_desktop"],
              (home.path() / "cfg/Claude/claude_desktop_config.json").string());
  }
  // No file has been saved yet, so the command has to create the folder before opening it.
  EXPECT_EQ(*env.call("mcp_reveal_config"), nullptr);
  EXPECT_TRUE(fs::is_directory(home.path() / ".corvanthis"));
  // The script appends a line for each start, so an exact match also shows that it ran once.
  EXPECT_EQ(support::read_file(home / "opened"), (home.path() / ".corvanthis").string() + "\n");
  // An existing file: without a file manager on the bus its folder is opened.
  ASSERT_TRUE(save({{"name", "a"}, {"command", "x"}}));
  EXPECT_TRUE(mcp::reveal_path(file));
  // A bare relative name has no parent folder that could be opened.
  EXPECT_EQ(mcp::reveal_path("relative-name").error(), "No folder to open.");

  // Declared in the test body, so it is gone before the fixture's destructor loads the
  // configuration.
  support::EnvGuard no_home("HOME", std::nullopt);
  EXPECT_EQ(env.call("mcp_paths").error(), "Could not find your home folder.");
  EXPECT_EQ(env.call("mcp_reveal_config").error(), "Could not find your home folder.");
}

} // namespace
