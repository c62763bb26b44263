/*
 * Checks how a server's program is found, what PATH it is given and how its process group is
 * killed. The search list is built from PATH, then fixed system folders, then tool folders under
 * HOME, and command joins that list into the child's PATH. PATH, HOME and the working folder
 * belong to the whole process, so the tests set them through guards or put them back.
 */
#include "mcp/exec.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Returns strings because paths compare by element, which would hide a doubled slash.
std::vector<std::string> dirs() {
  std::vector<std::string> out;
  for (const auto& dir : mcp::exec::search_dirs())
    out.push_back(dir.string());
  return out;
}

TEST(SearchDirs, Cases) {
  using Env = std::optional<std::string>;
  const std::vector<std::string> fixed = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin",
                                          "/usr/sbin",         "/sbin"};
  // The first case drops the empty element between the colons and keeps the trailing slash as
  // written, yet counts that folder as the fixed one. In the third, "/usr//./local/bin" is a
  // repeat of "/usr/local/bin", and an empty HOME adds nothing.
  struct Case {
    Env path, home;
    std::vector<std::string> expected;
  } cases[] = {
      {"/usr/bin::/opt/homebrew/bin/",
       "/Users/u",
       {"/usr/bin", "/opt/homebrew/bin/", "/usr/local/bin", "/bin", "/usr/sbin", "/sbin",
        "/Users/u/.local/bin", "/Users/u/.cargo/bin", "/Users/u/.npm-global/bin",
        "/Users/u/.bun/bin", "/Users/u/.volta/bin"}},
      {std::nullopt, std::nullopt, fixed},
      {"/x:/usr/local/bin:/y:/usr/local/bin:/usr//./local/bin",
       "",
       {"/x", "/usr/local/bin", "/y", "/opt/homebrew/bin", "/usr/bin", "/bin", "/usr/sbin",
        "/sbin"}},
  };
  for (const auto& c : cases) {
    support::EnvGuard path("PATH", c.path), home("HOME", c.home);
    EXPECT_EQ(dirs(), c.expected) << c.path.value_or("<unset>");
  }
}

TEST(Command, SetsTheSearchListAsPath) {
  support::EnvGuard path("PATH", "/a"), home("HOME", "/h");
  auto options = mcp::exec::command("node");
  EXPECT_EQ(options.program, "node");
  ASSERT_EQ(options.env.size(), 1u);
  EXPECT_EQ(options.env[0].second, "/a:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:"
                                   "/sbin:/h/.local/bin:/h/.cargo/bin:/h/.npm-global/bin:/h/"
                                   ".bun/bin:/h/.volta/bin");
  // A folder with a colon in its name cannot be part of a PATH list, so the joined list is given
  // up and PATH stays "/a".
  support::EnvGuard colon("HOME", "/h:x");
  EXPECT_EQ(mcp::exec::command("node").env[0].second, "/a");
}

TEST(FindExecutable, Cases) {
  support::TempDir root{"mcp-exec"};
  const fs::path early = root / "early", late = root / "late", home = root / "home";
  auto make = [](const fs::path& file, bool exec) {
    support::write_file(file, "#!/bin/sh\n");
    fs::permissions(file, exec ? fs::perms::owner_all : fs::perms::owner_read);
  };
  // This one comes first on PATH but is not executable, so the search must go on to the next
  // folder.
  make(early / "tool", false);
  make(late / "tool", true);
  // Folders carry execute bits too, so the mode alone would accept this one.
  fs::create_directories(early / "dirtool");
  // Not on PATH, so it can be reached through the tilde form alone.
  make(home / "bin" / "tool", true);
  fs::create_symlink(late / "tool", late / "link");
  support::EnvGuard path("PATH", early.string() + ":" + late.string());
  support::EnvGuard home_guard("HOME", home.string());
  std::error_code ec;
  const fs::path cwd = fs::current_path();
  // Names with a slash are taken relative to the working folder and come back spelled as given.
  fs::current_path(root.path());

  using P = std::optional<fs::path>;
  EXPECT_EQ(mcp::exec::find_executable("  tool "), P(late / "tool"));
  // The link itself is returned, not the file it points to.
  EXPECT_EQ(mcp::exec::find_executable("link"), P(late / "link"));
  EXPECT_EQ(mcp::exec::find_executable("dirtool"), std::nullopt);
  EXPECT_EQ(mcp::exec::find_executable("   "), std::nullopt);
  EXPECT_EQ(mcp::exec::find_executable("late/tool"), P("late/tool"));
  EXPECT_EQ(mcp::exec::find_executable("./late/tool"), P("./late/tool"));
  EXPECT_EQ(mcp::exec::find_executable("early/tool"), std::nullopt);
  EXPECT_EQ(mcp::exec::find_executable("~/bin/tool"), P(home / "bin" / "tool"));
  EXPECT_EQ(mcp::exec::find_executable("~"), std::nullopt);
  EXPECT_EQ(mcp::exec::find_executable("~other/tool"), std::nullopt);
  // Leaves the temporary folder before it is removed.
  fs::current_path(cwd);
}

TEST(KillTree, KillsTheGroupAndSparesOurs) {
  mcp::exec::kill_tree(std::nullopt);
  // To kill(), 0 means the caller's own group and -1 every process it may signal, so 0 and 1 must
  // never be negated and passed on.
  mcp::exec::kill_tree(0u); // our own group: nothing
  mcp::exec::kill_tree(1u);
  // The shell starts a second process, so there is a group to kill and not just one child.
  proc::Options options{.program = "/bin/sh", .args = {"-c", "sleep 300 & sleep 300"}};
  auto child = proc::Child::spawn(options);
  ASSERT_TRUE(child);
  mcp::exec::kill_tree(static_cast<std::uint32_t>(child->pid()));
  auto exit = child->wait_for(std::chrono::seconds(5));
  // Both layers are checked before the exit status is read below.
  ASSERT_TRUE(exit && *exit);
  EXPECT_EQ((*exit)->signal, SIGKILL);
}

} // namespace
