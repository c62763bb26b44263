// The terminal registry in-process: closing by folder and the shell choice.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "support/temp_dir.h"
#include "terminal/state.h"
#include "types/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TerminalState, CloseUnderTakesTheFolderAndWhatIsInsideItOnly) {
  support::TempDir dir{"corvanthis-term"};
  // The root is resolved first, so the folders given to `open` and `close_under` are spelled from
  // the same link-free path.
  const fs::path root = fs::canonical(dir.path());
  // "ab" starts with the same letter as "a" but is its sibling, so a comparison by characters
  // would close three terminals here instead of two.
  for (auto name : {"a", "a/sub", "ab", "b"})
    fs::create_directories(root / name);
  support::EnvGuard shell("SHELL", "/bin/sh");
  support::EnvGuard home("HOME", root.string()); // no profile of the machine's user
  auto state = std::make_shared<terminal::State>();
  // The callbacks hold this counter by reference and may run on another thread while the test
  // reads it, hence the atomic and the wait for all four ends before the test returns.
  std::atomic<int> exits = 0;
  std::map<std::string, std::string> ids;
  for (auto name : {"a", "a/sub", "ab", "b"}) {
    auto opened = state->open(root / name, 24, 80, [&](const types::Json& event) {
      if (event["type"] == "exit") ++exits;
    });
    ASSERT_TRUE(opened) << opened.error();
    ids[name] = opened->id;
  }
  state->close_under(root / "a");
  // The registry drops the two closed terminals by the time `close_under` returns, whether or not
  // their shells have ended yet.
  EXPECT_EQ(state->size(), 2u);
  EXPECT_FALSE(state->get(ids["a"]));
  EXPECT_FALSE(state->get(ids["a/sub"]));
  EXPECT_TRUE(state->get(ids["ab"]));
  EXPECT_TRUE(state->get(ids["b"]));

  state->close_all();
  EXPECT_EQ(state->size(), 0u);
  // Every shell, closed by folder or all at once, still reports its end.
  for (int i = 0; i < 500 && exits < 4; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(exits, 4);
  terminal::wait_quiet(3s);
}

// A folder lies under itself, and a slash at its end changes nothing.
TEST(TerminalState, LiesUnderComparesWholeComponents) {
  struct Case {
    const char *path, *folder;
    bool under;
  };
  for (auto c :
       {Case{"/w/a", "/w/a", true}, Case{"/w/a/b", "/w/a", true}, Case{"/w/a/b", "/w/a/", true},
        Case{"/w/ab", "/w/a", false}, Case{"/w/a", "/w/a/b", false}, Case{"/w", "/", true}}) {
    EXPECT_EQ(types::lies_under(c.path, c.folder), c.under) << c.path << " under " << c.folder;
  }
}

TEST(TerminalState, TheShellIsAnAbsoluteRegularFileElseTheFirstThatExists) {
  // The expected fallback follows the order of the choice, with zsh before bash.
  const std::string fallback = fs::exists("/bin/zsh") ? "/bin/zsh" : "/bin/bash";
  support::TempDir dir;
  fs::create_directory(dir / "folder");
  struct Case {
    std::optional<std::string> shell;
    std::string chosen;
  };
  // An unset, empty or relative value and a folder all give the fallback; only "/bin/sh" is kept.
  for (const auto& c : {Case{std::nullopt, fallback}, Case{"", fallback}, Case{"bash", fallback},
                        Case{(dir / "folder").string(), fallback}, Case{"/bin/sh", "/bin/sh"}}) {
    support::EnvGuard guard("SHELL", c.shell);
    EXPECT_EQ(terminal::choose_shell(), c.chosen) << c.shell.value_or("<unset>");
  }
}

TEST(TerminalState, AShellThatCannotStartIsNamed) {
  support::TempDir dir;
  // A regular file that is not executable passes the choice and fails at exec.
  support::write_file(dir / "noexec", "#!/bin/sh\n");
  support::EnvGuard guard("SHELL", (dir / "noexec").string());
  terminal::State state;
  auto opened = state.open(dir.path(), 24, 80, [](const types::Json&) {});
  ASSERT_FALSE(opened);
  // The reason at the end is the system's text for the failed exec, so `open` waits for that
  // result before it answers.
  EXPECT_EQ(opened.error(), "Could not start " + (dir / "noexec").string() + ": Permission denied");
  EXPECT_EQ(state.size(), 0u);
}

} // namespace
