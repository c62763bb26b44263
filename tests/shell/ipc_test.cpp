// The corvanthis-ipc tool, run as a child process on a temporary data folder.
#include "core/dispatcher.h"
#include "core/rt.h"
#include "core/state.h"
#include "shell/commands.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

class IpcTest : public ::testing::Test {
protected:
  support::ProcessResult ipc(std::vector<std::string> args) {
    args.insert(args.begin(), {support::built_program("src/shell/corvanthis-ipc"), "--data-dir",
                               data.path().string()});
    return support::run_process(args, {.env = {"HOME=" + home.path().string(),
                                               "XDG_DATA_HOME=" + (home / "data").string()}});
  }
  support::TempDir home{"corvanthis-ipc-home"};
  support::TempDir data{"corvanthis-ipc-data"};
};

TEST_F(IpcTest, UnknownNameIsNotFound) {
  auto r = ipc({"get_chat ", "{}"});
  EXPECT_EQ(r.out, "ERROR Command get_chat  not found\n");
  EXPECT_EQ(r.exit_code, 1);
}

TEST_F(IpcTest, ArgumentErrorsAreAnsweredBeforeAnyWork) {
  struct Case {
    std::string command, args, starts_with;
  } cases[] = {
      {"get_chat", "{}", "ERROR command get_chat missing required key id\n"},
      {"get_chat", R"({"id":5})", "ERROR invalid args `id` for command `get_chat`: "},
      {"get_chat", "[]", "ERROR command get_chat missing required key id\n"},
      {"list_activity", R"({"limit":-1})",
       "ERROR invalid args `limit` for command `list_activity`: "},
      {"save_chat", R"({"chat":{"id":"c"}})",
       "ERROR invalid args `chat` for command `save_chat`: "},
  };
  for (const auto& c : cases) {
    auto r = ipc({c.command, c.args});
    EXPECT_TRUE(r.out.starts_with(c.starts_with)) << c.command << " " << c.args << ": " << r.out;
    EXPECT_EQ(r.exit_code, 1);
  }
  EXPECT_EQ(ipc({"list_chats"}).out, "[]\n") << "a failed save must store nothing";
}

TEST_F(IpcTest, ListsTheRegisteredCommands) {
  auto r = ipc({"--list"});
  EXPECT_EQ(r.exit_code, 0);
  // The tool lists exactly what the program registers, in registration order.
  rt::Runtime runtime;
  state::StateRegistry registry;
  shell::Dispatcher dispatcher(registry, runtime, [](std::function<void()> f) { f(); });
  shell::register_all(dispatcher);
  std::string expected;
  for (auto name : dispatcher.names())
    expected += std::string(name) + "\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_TRUE(r.out.starts_with("get_setting\nset_setting\nlist_chats\nget_chat\nsave_chat\n"
                                "delete_chat\nlist_projects\nadd_project\nremove_project\n"
                                "list_activity\nlog_activity\n"));
}

TEST_F(IpcTest, ChatsRoundTripThroughTheDatabase) {
  const std::string chat =
      R"({"id":"c1","title":"T","model":"m","messages":[{"role":"user","content":"hi"}],)"
      R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"})";
  auto saved = ipc({"save_chat", R"({"chat":)" + chat + "}"});
  EXPECT_EQ(saved.out, "null\n");
  auto got = ipc({"get_chat", R"({"id":"c1","extra":1})"});
  EXPECT_EQ(got.exit_code, 0);
  EXPECT_TRUE(got.out.starts_with(R"({"id":"c1","title":"T","model":"m","messages":[)")) << got.out;
  EXPECT_EQ(ipc({"get_chat", R"({"id":"nope"})"}).out, "null\n");
}

TEST_F(IpcTest, SettingsRoundTripThroughTheDatabase) {
  auto set = ipc({"set_setting", R"({"key":"k","value":{"b":1,"a":2}})"});
  EXPECT_EQ(set.out, "null\n");
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_TRUE(std::filesystem::exists(data / "corvanthis.sqlite"));

  auto get = ipc({"get_setting", R"({"key":"k"})"});
  EXPECT_EQ(get.out, "{\"a\":2,\"b\":1}\n");
  EXPECT_EQ(get.exit_code, 0);

  auto missing = ipc({"get_setting", R"({"key":"nope"})"});
  EXPECT_EQ(missing.out, "null\n");
  EXPECT_EQ(missing.exit_code, 0);

  // A null value is a value: stored, and answered as null.
  EXPECT_EQ(ipc({"set_setting", R"({"key":"k","value":null})"}).out, "null\n");
  EXPECT_EQ(ipc({"get_setting", R"({"key":"k"})"}).out, "null\n");

  auto no_value = ipc({"set_setting", R"({"key":"k"})"});
  EXPECT_EQ(no_value.out, "ERROR command set_setting missing required key value\n");
  EXPECT_EQ(no_value.exit_code, 1);
}

TEST_F(IpcTest, DefaultDataFolderFollowsXdgDataHome) {
  auto tool = support::built_program("src/shell/corvanthis-ipc");
  auto r = support::run_process(
      {tool, "set_setting", R"({"key":"k","value":1})"},
      {.env = {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "xdg").string()}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(std::filesystem::exists(home / "xdg/org.corvanthis.desktop/corvanthis.sqlite"));
}

TEST_F(IpcTest, BadUsageExitsTwo) {
  for (std::vector<std::string> args : {std::vector<std::string>{},
                                        {"get_chat", "{not json"},
                                        {"a", "b", "c"},
                                        {"--list", "x"},
                                        {"--data-dir"}}) {
    auto r = ipc(args);
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "");
  }
}

} // namespace

namespace {

TEST_F(IpcTest, StdinKeepsOneStateAndWaitOrdersTheLines) {
  auto r = support::run_process({support::built_program("src/shell/corvanthis-ipc"), "--data-dir",
                                 data.path().string(), "--stdin"},
                                {.input = "set_setting {\"key\":\"k\",\"value\":1}\n"
                                          "wait\n"
                                          "set_setting {\"key\":\"k\",\"value\":2}\n"
                                          "wait\n"
                                          "get_setting {\"key\":\"k\"}\n"
                                          "\n"
                                          "no_such_command\n"
                                          "get_setting {oops\n",
                                 .env = {"HOME=" + home.path().string()}});
  EXPECT_EQ(r.exit_code, 0);
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(r.out.substr(at, nl - at));
  std::sort(lines.begin() + 2, lines.end()); // the last three may answer in any order
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0], "ANSWER 1 null");
  EXPECT_EQ(lines[1], "ANSWER 3 null");
  EXPECT_EQ(lines[2], "ANSWER 5 2");
  EXPECT_EQ(lines[3], "ERROR 7 Command no_such_command not found");
  EXPECT_TRUE(lines[4].starts_with("ERROR 8 ARGS_JSON is not valid JSON: ")) << lines[4];
}

} // namespace
