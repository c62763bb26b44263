/*
 * Checks the low-level helpers that the rest of Ship builds on: masking and shortening command
 * output, running git with trimmed or raw output, and keeping a message in a private temporary
 * file. The git tests run the real program against throwaway repositories, and failures come back
 * as values whose error() text is compared. One test reads Ship's own sources to enforce a rule
 * about which git call may read NUL-separated output.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "ship/core.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(Tail, MasksCredentialsAndKeepsTheEnd) {
  EXPECT_EQ(ship::core::tail(
                "  fatal: https://u:pw@github.com/o/r.git ghp_abc123 Authorization: Bearer x.y  "),
            "fatal: https://github.com/o/r.git [redacted] Bearer [redacted]");
  EXPECT_EQ(ship::core::tail("github_pat_11AB_cd gho_x ghs_y"), "[redacted] [redacted] [redacted]");
  EXPECT_EQ(ship::core::tail(" \n\t "), "");
  const std::string ascii(3000, 'a');
  // The limit of 2048 counts the kept bytes and not the ellipsis, so 3000 letters become the mark
  // plus the last 2048.
  EXPECT_EQ(ship::core::tail(ascii), "…" + std::string(2048, 'a'));
  // The cut point falls inside "é": the whole character is dropped.
  const std::string accented = std::string(1000, 'x') + "é" + std::string(2047, 'b');
  // The text has 1000 + 2 + 2047 = 3049 bytes, so its last 2048 start at byte 1001, the second
  // byte of the "é".
  EXPECT_EQ(ship::core::tail(accented), "…" + std::string(2047, 'b'));
}

TEST(Git, TrimsOutputAndNamesFailures) {
  support::GitRepo repo;
  EXPECT_EQ(ship::core::git("git", repo.path(), {"rev-parse", "--abbrev-ref", "HEAD"}), "main");
  // git config --get exits with an error but prints nothing for a missing key, so the message
  // falls back to naming the subcommand.
  EXPECT_EQ(ship::core::git("git", repo.path(), {"config", "--get", "no.such"}).error(),
            "git config failed");
  EXPECT_TRUE(ship::core::git("git", repo.path(), {"log", "--no-such-flag"})
                  .error()
                  .starts_with("fatal: unrecognized argument"));
  EXPECT_FALSE(ship::core::git_ok("git", repo.path(), {"rev-parse", "--verify", "nope"}));
  EXPECT_FALSE(ship::core::git_ok("no-such-git", repo.path(), {"status"}));
  EXPECT_EQ(ship::core::head_sha("git", repo.path())->size(), 40u);
  support::GitRepo empty(false);
  EXPECT_EQ(ship::core::head_sha("git", empty.path()).error(), ship::core::kNoCommits);
}

// `-z` output keeps names that begin or end with blanks, and bytes that are
// not UTF-8; every `-z` reader of Ship reads it so.
TEST(Git, RawOutputIsKeptAsGitWroteIt) {
  support::GitRepo repo;
  for (const char* name : {" lead", "trail ", "bad\xff"})
    repo.write(name, "x\n");
  repo.git({"add", "-A"});
  // The length has to be given because the text holds NULs: 6 + 5 + 7 = 18 bytes.
  EXPECT_EQ(ship::core::git_raw("git", repo.path(), {"diff", "--cached", "--name-only", "-z"}),
            std::string(" lead\0bad\xff\0trail \0", 18));
  EXPECT_EQ(ship::core::git_raw("git", repo.path(), {"config", "--get", "no.such"}).error(),
            "git config failed");

  // A `-z` argument in src/ship is read through git_raw or the runner, never
  // through the trimming `git`.
  std::vector<std::string> offenders;
  for (const auto& entry :
       fs::recursive_directory_iterator(fs::path(CORVANTHIS_SOURCE_DIR) / "src/ship")) {
    if (entry.path().extension() != ".cpp") continue;
    const std::string text = support::read_file(entry.path());
    for (auto at = text.find("\"-z\""); at != std::string::npos; at = text.find("\"-z\"", at + 1)) {
      const auto start = text.rfind(';', at);
      // Without an earlier semicolon, start is npos and start + 1 wraps to 0, so the statement
      // then begins at the top of the file.
      const std::string statement = text.substr(start + 1, at - start);
      // A match counts at the start or after a colon or space, so a longer name that merely ends
      // in "git" is passed over; git_raw( does not contain the searched text.
      for (auto call = statement.find("git("); call != std::string::npos;
           call = statement.find("git(", call + 1))
        if (call == 0 || statement[call - 1] == ':' || statement[call - 1] == ' ')
          offenders.push_back(entry.path().filename().string() + ": " + statement);
    }
  }
  EXPECT_EQ(offenders, std::vector<std::string>{});
}

TEST(Git, OutputOverEightMebibytesIsNotUsed) {
  support::GitRepo repo;
  repo.write("big.txt", std::string(9 * 1024 * 1024, 'x'));
  repo.commit("big");
  EXPECT_EQ(ship::core::git("git", repo.path(), {"show", "HEAD:big.txt"}).error(),
            "git show printed more than 8 MiB, so its output was not used.");
}

TEST(TempFile, IsNewPrivateUniqueAndGoesWithItsHolder) {
  fs::path path;
  {
    auto a = ship::core::temp_file("message");
    auto b = ship::core::temp_file("");
    ASSERT_TRUE(a && b);
    path = a->path();
    EXPECT_NE(path, b->path());
    const std::string name = path.filename().string();
    EXPECT_TRUE(name.starts_with("corvanthis-ship-") && name.ends_with(".txt"));
    EXPECT_EQ(name.size(), std::string("corvanthis-ship-.txt").size() + 36);
    EXPECT_EQ(support::read_file(path), "message");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Both holders ended with the block above; path is a copy, so it can still be asked about.
  EXPECT_FALSE(fs::exists(path));
}

} // namespace
