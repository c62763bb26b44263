/*
 * Pins how the server list in .corvanthis/mcp.json under HOME is read, ordered and written, and
 * how function names are built from server and tool names. The fixture tests point HOME at a
 * temporary folder, put raw text or a list of servers through the module, and compare what load
 * returns or what bytes are left on disk. A missing or malformed file looks the same to load's
 * caller as an empty list, while save and write_private hand back a message. The name tests at the
 * end need no folder.
 */
#include "mcp/config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using mcp::config::ServerConfig;

// The order of members matters: guard reads home.path(), so home must be built first, and on
// teardown HOME is let go before the folder object is destroyed.
struct HomeFixture : ::testing::Test {
  support::TempDir home{"mcp-home"};
  support::EnvGuard guard{"HOME", home.path().string()};
  fs::path file() const { return home.path() / ".corvanthis" / "mcp.json"; }
  void write(std::string_view text) { support::write_file(file(), text); }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& server : mcp::config::load())
      out.push_back(server.name);
    return out;
  }
};

// The first check runs before anything is written, so it covers a missing file.
TEST_F(HomeFixture, UnreadableOrOddFilesLoadEmpty) {
  EXPECT_TRUE(mcp::config::load().empty());
  // One fault rejects the whole file. In the last two texts server "a" is well formed, yet
  // trailing text or a single byte that is not UTF-8 makes the result empty.
  for (std::string_view text : {"[]", "null", "{", R"({"other":{}})", R"({"mcpServers":[]})",
                                R"({"mcpServers":{"a":{"command":"x"}}} trailing)",
                                "{\"mcpServers\":{\"a\":{\"command\":\"x\xff\"}}}"}) {
    write(text);
    EXPECT_TRUE(mcp::config::load().empty()) << text;
  }
}

TEST_F(HomeFixture, EntriesFollowTheReadingRules) {
  // Three of the nine entries survive. A "url" key drops its entry even when null, "STDIO" fails
  // because the type is matched with its case, and a command of spaces counts as empty. A type
  // that is not a string, as in "typed", is ignored.
  write(R"({"mcpServers":{
    "trim": {"command": "  node  ", "args": ["x", 5, true, null, {"a": 1}, ""]},
    "url": {"command": "x", "url": null},
    "sse": {"command": "x", "type": "sse"},
    "caps": {"command": "x", "type": "STDIO"},
    "blank": {"command": "   "},
    "empty": {"command": ""},
    "text": "node",
    "typed": {"command": "x", "type": 1, "enabled": "yes", "trusted": 1, "env": {"PORT": 8080, "K": "v"}},
    "flags": {"command": "x", "type": "stdio", "enabled": false, "trusted": true, "cwd": "/tmp"}
  }})");
  auto servers = mcp::config::load();
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0].name, "flags");
  EXPECT_FALSE(servers[0].enabled);
  EXPECT_TRUE(servers[0].trusted);
  EXPECT_EQ(servers[1].name, "trim");
  EXPECT_EQ(servers[1].command, "node");
  // Arguments that are not strings become their JSON text, and the empty string stays, so later
  // arguments keep their positions.
  EXPECT_EQ(servers[1].args,
            (std::vector<std::string>{"x", "5", "true", "null", R"({"a":1})", ""}));
  EXPECT_TRUE(servers[1].enabled);
  EXPECT_FALSE(servers[1].trusted);
  EXPECT_TRUE(servers[1].env.empty());
  EXPECT_EQ(servers[2].name, "typed");
  // Flags of the wrong type fall back to the defaults: "yes" gives enabled true, and 1 gives
  // trusted false.
  EXPECT_TRUE(servers[2].enabled);
  EXPECT_FALSE(servers[2].trusted);
  EXPECT_EQ(servers[2].env, (std::map<std::string, std::string>{{"K", "v"}, {"PORT", "8080"}}));
}

TEST_F(HomeFixture, LoadSortsByLowerCaseAndSaveByBytes) {
  // "a" and "A" are equal in lower case, and "A" still comes first although the file lists it
  // second. The repeated key "dup" yields one server, taken from its last entry.
  write(R"({"mcpServers":{"b":{"command":"x"},"a":{"command":"x"},"A":{"command":"x"},
            "Zeta":{"command":"x"},"alpha":{"command":"x"},"ÉCOLE":{"command":"x"},"école":{"command":"y"},
            "dup":{"command":"first"},"dup":{"command":"second"}}})");
  EXPECT_EQ(names(),
            (std::vector<std::string>{"A", "a", "alpha", "b", "dup", "Zeta", "ÉCOLE", "école"}));
  EXPECT_EQ(mcp::config::load()[4].command, "second");
  ASSERT_TRUE(mcp::config::save(mcp::config::load()));
  const std::string text = support::read_file(file());
  // Z is 0x5A and a is 0x61, so by bytes "Zeta" precedes "alpha", the reverse of the order load
  // gives.
  EXPECT_LT(text.find("\"Zeta\""), text.find("\"alpha\""));
  EXPECT_LT(text.find("\"A\""), text.find("\"a\""));
}

TEST_F(HomeFixture, SaveWritesTheExactLayoutPrivately) {
  // The "other" member does not survive: save writes the file anew from the list it is given.
  write(R"({"other": 1, "mcpServers": {}})");
  // Two servers share the name "fs", and the later one replaces the earlier completely, including
  // its arguments and environment.
  std::vector<ServerConfig> servers = {
      {.name = "fs",
       .command = "npx",
       .args = {"-y", "dir \"q\""},
       .env = {{"B", "2"}, {"A", "é"}}},
      {.name = "bare", .command = "tool", .enabled = false, .trusted = true},
      {.name = "fs", .command = "later"}};
  ASSERT_TRUE(mcp::config::save(servers));
  // The comparison covers the whole file, so indentation, member order, inline empty containers
  // and the lack of a final newline are all fixed.
  EXPECT_EQ(support::read_file(file()), R"({
  "mcpServers": {
    "bare": {
      "args": [],
      "command": "tool",
      "enabled": false,
      "env": {},
      "trusted": true
    },
    "fs": {
      "args": [],
      "command": "later",
      "enabled": true,
      "env": {},
      "trusted": false
    }
  }
})");
  // With the later "fs" gone, the first one is written, which brings filled arguments and
  // environment into the output.
  servers.pop_back();
  ASSERT_TRUE(mcp::config::save(servers));
  EXPECT_NE(support::read_file(file()).find(R"("args": [
        "-y",
        "dir \"q\""
      ],)"),
            std::string::npos);
  EXPECT_NE(support::read_file(file()).find("\"A\": \"é\",\n        \"B\": \"2\""),
            std::string::npos);
  ASSERT_TRUE(mcp::config::save({}));
  EXPECT_EQ(support::read_file(file()), "{\n  \"mcpServers\": {}\n}");
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Three saves have run by now, so a count of one shows that none left a temporary file behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(file().parent_path()))
    ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(HomeFixture, FailedWritesLeaveTheOldFile) {
  write("old");
  // A folder in the way of the rename.
  const fs::path target = home.path() / "dir.json";
  // A file cannot be renamed over a folder, so the write fails at its last step. The loop below
  // then looks for a leftover temporary file beside the target.
  fs::create_directories(target / "inside");
  auto saved = mcp::config::write_private(target, "new");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Could not save " + target.string() + ": "))
      << saved.error();
  for (const auto& entry : fs::directory_iterator(home.path()))
    EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos);
  // A file where the folder should be.
  auto blocked = mcp::config::write_private(file() / "x.json", "new");
  // file() is a regular file here, so it cannot serve as a parent folder. The message names that
  // parent, not x.json.
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Could not create " + file().string() + ": "));
  EXPECT_EQ(support::read_file(file()), "old");
}

TEST(ConfigHome, WithoutHome) {
  // An unset HOME and an empty one must behave alike: load stays quiet, save explains.
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    support::EnvGuard guard("HOME", value);
    EXPECT_TRUE(mcp::config::load().empty());
    EXPECT_EQ(mcp::config::save({}).error(), "Could not find your home folder.");
  }
}

TEST(Names, SanitizeAndExpose) {
  // Hyphens and dots become underscores too. Replacement goes by character, not by byte: the two
  // bytes of é and the four of the emoji give one underscore each.
  EXPECT_EQ(mcp::config::sanitize("my-server.beta"), "my_server_beta");
  EXPECT_EQ(mcp::config::sanitize("données"), "donn_es");
  EXPECT_EQ(mcp::config::sanitize("a b😀"), "a_b_");
  EXPECT_EQ(mcp::config::sanitize(""), "");

  std::set<std::string> taken;
  // The three names sanitize to the same text, so the results depend on the set: it must hold the
  // earlier results for _2 and _3 to be chosen.
  for (auto tool : {"get-item", "get_item", "get.item"})
    taken.insert(mcp::config::exposed_name("s", tool, taken));
  EXPECT_EQ(taken, (std::set<std::string>{"mcp__s__get_item", "mcp__s__get_item_2",
                                          "mcp__s__get_item_3"}));
  // The prefix and server take 5 + 70 = 75 characters, over the limit of 64, so the tool part is
  // cut off entirely. The second name is shortened to 62 characters to make room for "_2".
  const std::string server(70, 'a');
  std::set<std::string> long_names;
  const auto first = mcp::config::exposed_name(server, "t", long_names);
  EXPECT_EQ(first, ("mcp__" + server).substr(0, 64));
  long_names.insert(first);
  EXPECT_EQ(mcp::config::exposed_name(server, "u", long_names), first.substr(0, 62) + "_2");
}

TEST(Names, ParseFunctionName) {
  using Pair = std::optional<std::pair<std::string, std::string>>;
  // The split is at the first double underscore after the prefix, so "a___b" gives "a" and "_b".
  // Without a second separator the tool is empty, which still counts as a match; a wrong prefix
  // does not.
  struct Case {
    std::string_view name;
    Pair expected;
  } cases[] = {{"mcp__fs__read_file", Pair{{"fs", "read_file"}}},
               {"mcp__a___b", Pair{{"a", "_b"}}},
               {"mcp__files", Pair{{"files", ""}}},
               {"mcp__", Pair{{"", ""}}},
               {"mcp_x", std::nullopt},
               {"MCP__x__y", std::nullopt}};
  for (const auto& c : cases)
    EXPECT_EQ(mcp::config::parse_function_name(c.name), c.expected) << c.name;
}

} // namespace
