#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ship/inspect.h"
#include "support/git_repo.h"

namespace {

namespace fs = std::filesystem;
using ship::core::Change;

TEST(Slug, WordsOfTheTask) {
  EXPECT_EQ(ship::core::slug("Fix the login page for mobile users now please"),
            "fix-the-login-page-for-mobile");
  EXPECT_EQ(ship::core::slug("¡¿…!"), "changes");
  EXPECT_EQ(ship::core::slug("Ünïcode café: add API v2"), "n-code-caf-add-api-v2");
  EXPECT_EQ(ship::core::slug("abcdefghijabcdefghijabcdefghijabcdefghij123 more"),
            "abcdefghijabcdefghijabcdefghijabcdefghij");
  EXPECT_EQ(ship::core::slug("abcdefghijabcdefghijabcdefghijabcdefg h"),
            "abcdefghijabcdefghijabcdefghijabcdefg");
}

TEST(CheckBranch, RefusesReservedAndOddNames) {
  support::GitRepo repo;
  repo.git({"remote", "add", "origin", "https://example.invalid/r.git"});
  for (const char* name : {"HEAD", "123", "a b", "origin/x", "-x", "a@{1}", "refs/heads/x", "@",
                           "tab\there", "a..b"}) {
    auto checked = ship::core::check_branch("git", repo.path(), name);
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error(),
              fmt::format("\"{}\" is not a usable branch name (it must not be a number, start "
                          "with refs/, heads/, tags/, remotes/ or a remote's name, or contain @).",
                          name));
  }
  EXPECT_TRUE(ship::core::check_branch("git", repo.path(), "zq/fix"));
}

TEST(CheckPath, CleansOrRefuses) {
  support::GitRepo repo;
  repo.write("nested/.git/HEAD", "ref: refs/heads/main\n");
  support::TempDir outside;
  fs::create_directory_symlink(outside.path(), repo / "out");
  struct Case {
    const char* path;
    const char* answer;
  } cases[] = {
      {"./src//a.ts", "src/a.ts"},
      {"../x", "Refusing ../x: it is outside the repository."},
      {"/etc/passwd", "Refusing /etc/passwd: it is outside the repository."},
      {"a/.GIT/config", "Refusing a/.GIT/config: it is inside a .git folder."},
      {"", "Refusing : not a file path."},
      {"./.", "Refusing ./.: not a file path."},
      {"out/f", "Refusing out/f: it is outside the repository."},
      {"nested", "Refusing nested: it is a nested git repository."},
      {"new/dir/file", "new/dir/file"},
  };
  for (const auto& c : cases) {
    auto checked = ship::core::check_path("git", repo.path(), c.path);
    EXPECT_EQ(checked ? *checked : checked.error(), c.answer) << c.path;
  }
  support::GitRepo inner;
  repo.git_result(
      {"-c", "protocol.file.allow=always", "submodule", "add", "-q", inner.path().string(), "sub"});
  EXPECT_EQ(ship::core::check_path("git", repo.path(), "sub").error(),
            "Refusing sub: it is a nested git repository.");
  fs::remove_all(repo / "sub");
  EXPECT_EQ(ship::core::check_path("git", repo.path(), "sub").error(),
            "Refusing sub: it is a nested git repository (submodule).");
  // Checked together, the first bad path still decides.
  EXPECT_EQ(ship::core::check_paths("git", repo.path(), {"README.md", "sub", "../x"}).error(),
            "Refusing sub: it is a nested git repository (submodule).");
  EXPECT_EQ(ship::core::check_paths("git", repo.path(), {"../x", "sub"}).error(),
            "Refusing ../x: it is outside the repository.");
  EXPECT_EQ(ship::core::check_paths("git", repo.path(), {"./README.md", "new//x"}),
            (std::vector<std::string>{"README.md", "new/x"}));
}

TEST(Changes, ListsEachPathOnce) {
  support::GitRepo repo;
  repo.write("a", "a\n");
  repo.write("keep", "k\n");
  repo.commit();
  EXPECT_EQ(ship::core::changes("git", repo.path()), std::vector<Change>{});
  repo.git({"mv", "a", "b"});
  repo.write("keep", "changed\n");
  repo.write("new dir/with space.txt", "n\n");
  auto changed = ship::core::changes("git", repo.path());
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(*changed, (std::vector<Change>{{"a", "deleted", true},
                                           {"b", "modified", true},
                                           {"keep", "modified", false},
                                           {"new dir/with space.txt", "untracked", false}}));
  EXPECT_EQ(ship::core::staged_paths("git", repo.path()), (std::vector<std::string>{"a", "b"}));
}

TEST(RepoRoot, FindsTheTopFolderOrSaysWhyNot) {
  support::GitRepo repo;
  repo.write("sub/f.txt", "x");
  EXPECT_EQ(ship::core::repo_root("git", "  " + (repo / "sub").string() + " "), repo.path());
  EXPECT_EQ(ship::core::repo_root("git", (repo / "sub/f.txt").string()).error(),
            (repo / "sub/f.txt").string() + " is not a folder.");
  support::TempDir plain;
  EXPECT_EQ(ship::core::repo_root("git", plain.path().string()).error(),
            "This project is not a git repository, so there is nothing to ship.");
  EXPECT_EQ(ship::core::repo_root("no-git-here", repo.path().string()).error(),
            "no-git-here is not installed (or is not on the PATH).");
}

TEST(Inspect, BranchesCommitsAndFingerprints) {
  support::GitRepo repo;
  EXPECT_EQ(ship::core::default_branch("git", repo.path()), "main");
  repo.git({"checkout", "-q", "-b", "work"});
  repo.write("f", "1");
  repo.commit("one");
  repo.write("f", "2");
  repo.commit("two");
  auto commits = ship::core::earlier_commits("git", repo.path(), "work", true, "main", false);
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_TRUE(commits[0].ends_with(" one"));
  EXPECT_EQ(ship::core::earlier_commits("git", repo.path(), "work", true, "main", true).size(), 1u);
  EXPECT_TRUE(ship::core::earlier_commits("git", repo.path(), "work", true, "nope", false).empty());
  fs::create_symlink("f", repo / "l");
  auto ids = ship::core::blob_ids({}, repo.path(), {"f", "l", "gone"});
  ASSERT_TRUE(ids);
  EXPECT_EQ((*ids)[0].size(), 2u + 40);
  EXPECT_EQ((*ids)[1], "l:link:f");
  EXPECT_EQ((*ids)[2], "gone:deleted");
  EXPECT_EQ(ship::core::sha(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

} // namespace
