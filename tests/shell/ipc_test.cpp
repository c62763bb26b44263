// The corvanthis-ipc tool, run as a child process on a temporary data folder.
#include "support/child.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

class IpcTest : public ::testing::Test {
protected:
  support::ChildResult ipc(std::vector<std::string> args) {
    args.insert(args.begin(), {support::built_program("src/shell/corvanthis-ipc").string(),
                               "--data-dir", data.path().string()});
    return support::run_child(
        args, {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string()});
  }
  support::TempDir home{"corvanthis-ipc-home"};
  support::TempDir data{"corvanthis-ipc-data"};
};

TEST_F(IpcTest, UnknownNameIsNotFound) {
  auto r = ipc({"get_chat ", "{}"});
  EXPECT_EQ(r.out, "ERROR Command get_chat  not found\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(IpcTest, SettingsRoundTripThroughTheDatabase) {
  auto set = ipc({"set_setting", R"({"key":"k","value":{"b":1,"a":2}})"});
  EXPECT_EQ(set.out, "null\n");
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_TRUE(std::filesystem::exists(data / "corvanthis.sqlite"));

  auto get = ipc({"get_setting", R"({"key":"k"})"});
  EXPECT_EQ(get.out, "{\"a\":2,\"b\":1}\n");
  EXPECT_EQ(get.status, 0);

  auto missing = ipc({"get_setting", R"({"key":"nope"})"});
  EXPECT_EQ(missing.out, "null\n");
  EXPECT_EQ(missing.status, 0);

  auto no_value = ipc({"set_setting", R"({"key":"k"})"});
  EXPECT_EQ(no_value.out, "ERROR command set_setting missing required key value\n");
  EXPECT_EQ(no_value.status, 1);
}

TEST_F(IpcTest, DefaultDataFolderFollowsXdgDataHome) {
  auto tool = support::built_program("src/shell/corvanthis-ipc").string();
  auto r = support::run_child(
      {tool, "set_setting", R"({"key":"k","value":1})"},
      {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "xdg").string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(std::filesystem::exists(home / "xdg/org.corvanthis.desktop/corvanthis.sqlite"));
}

TEST_F(IpcTest, BadUsageExitsTwo) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"get_chat", "{not json"}, {"a", "b", "c"}}) {
    auto r = ipc(args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "");
  }
}

} // namespace
