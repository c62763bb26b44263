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

TEST_F(IpcTest, BadUsageExitsTwo) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"get_chat", "{not json"}, {"a", "b", "c"}}) {
    auto r = ipc(args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "");
  }
}

} // namespace
