/*
 * Pins down what Ship reads from a repository: suggested branch names, whether a name or path may
 * be used, what has changed, where the repository starts, and fingerprints of file contents. Calls
 * that take many paths at once are held to the answers that each path gets alone, and they report
 * the first bad path in the order given. Much of the input is awkward on purpose: names with line
 * feeds, links, nested repositories, and listings too large for a pipe or for an 8 MiB limit.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "ship/inspect.h"
#include "support/git_repo.h"

namespace {

namespace fs = std::filesystem;
using ship::core::Change;

TEST(Slug, WordsOfTheTask) {
  // The name stops after six words: "users" would still fit by length, at 35 characters, but it is
  // the seventh.
  EXPECT_EQ(ship::core::slug("Fix the login page for mobile users now please"),
            "fix-the-login-page-for-mobile");
  // Nothing in this text can be used in a name, so a fixed word takes its place and the result is
  // not empty.
  EXPECT_EQ(ship::core::slug("¡¿…!"), "changes");
  // Letters outside ASCII separate words and are not converted, so "Ünïcode" gives "n" and "code",
  // and the six words end with "v2".
  EXPECT_EQ(ship::core::slug("Ünïcode café: add API v2"), "n-code-caf-add-api-v2");
  // A single long word is cut as well: its 43 characters come down to 40, and the next word is not
  // reached.
  EXPECT_EQ(ship::core::slug("abcdefghijabcdefghijabcdefghijabcdefghij123 more"),
            "abcdefghijabcdefghijabcdefghijabcdefghij");
  EXPECT_EQ(ship::core::slug("abcdefghijabcdefghijabcdefghijabcdefg h"),
            "abcdefghijabcdefghijabcdefghijabcdefg");
}

TEST(CheckBranch, RefusesReservedAndOddNames) {
  support::GitRepo repo;
  // A remote with this name has to exist, because origin/x is refused for starting with the name
  // of a remote.
  repo.git({"remote", "add", "origin", "https://example.invalid/r.git"});
  // Git itself would turn down some of these, such as "a..b" or a name with a blank. Others, such
  // as "123" or "refs/heads/x", are valid to git and refused by Ship's own rule; all get the same
  // message.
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
  // A folder with a .git inside counts as a nested repository even though nothing but HEAD is
  // there.
  repo.write("nested/.git/HEAD", "ref: refs/heads/main\n");
  support::TempDir outside;
  // The path out/f looks as if it lies inside the repository, but the link leads out of it, so
  // comparing path text is not enough to refuse it.
  fs::create_directory_symlink(outside.path(), repo / "out");
  // The answer is the cleaned path or the full refusal. Note that .git is recognised in any letter
  // case, and that a path need not exist: new/dir/file is accepted.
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
  // Git by default does not clone a submodule from a local path, so the file protocol is allowed
  // for this one command.
  repo.git_result(
      {"-c", "protocol.file.allow=always", "submodule", "add", "-q", inner.path().string(), "sub"});
  EXPECT_EQ(ship::core::check_path("git", repo.path(), "sub").error(),
            "Refusing sub: it is a nested git repository.");
  // With its folder gone there is nothing on disk to look at, so sub can be known just from what
  // git has recorded; the message then adds "(submodule)".
  fs::remove_all(repo / "sub");
  EXPECT_EQ(ship::core::check_path("git", repo.path(), "sub").error(),
            "Refusing sub: it is a nested git repository (submodule).");
  // Checked together, the first bad path still decides.
  EXPECT_EQ(ship::core::check_paths("git", repo.path(), {"README.md", "sub", "../x"}).error(),
            "Refusing sub: it is a nested git repository (submodule).");
  // The same two bad paths in the other order give the other error, so a batch check must not let
  // one kind of refusal overtake another.
  EXPECT_EQ(ship::core::check_paths("git", repo.path(), {"../x", "sub"}).error(),
            "Refusing ../x: it is outside the repository.");
  EXPECT_EQ(ship::core::check_paths("git", repo.path(), {"./README.md", "new//x"}),
            (std::vector<std::string>{"README.md", "new/x"}));
}

// A folder holding many of the paths is read once instead of asked path by
// path: each kind of entry in it gets the answer it gets alone.
TEST(CheckPath, AFolderOfManyPathsAnswersAsEachPathAlone) {
  support::GitRepo repo;
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) {
    paths.push_back(fmt::format("many/f{}.txt", i));
    repo.write(paths.back(), fmt::format("{}\n", i));
  }
  repo.write("many/nested/.git/HEAD", "ref: refs/heads/main\n");
  repo.write("many/folder/x", "x\n");
  // The link targets are relative to the folder many, where the links themselves lie. A link to a
  // nested repository is refused like the repository, while a link to an ordinary folder is
  // accepted.
  fs::create_directory_symlink("nested", repo / "many/to-nested");
  fs::create_directory_symlink("folder", repo / "many/to-folder");
  fs::create_symlink("f0.txt", repo / "many/to-file");
  const std::vector<std::string> special = {"many/nested",    "many/to-nested", "many/folder",
                                            "many/to-folder", "many/to-file",   "many/gone"};
  paths.insert(paths.end(), special.begin(), special.end());
  // Unlike check_paths, this call gives one answer per path and does not stop at the first
  // refusal, so the results can be compared by index.
  const auto together = ship::core::check_each("git", repo.path(), paths);
  std::vector<std::string> accepted;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto alone = ship::core::check_path("git", repo.path(), paths[i]);
    EXPECT_EQ(together[i], alone) << paths[i];
    if (alone) accepted.push_back(*alone);
  }
  // Indexes 0 to 39 are the plain files, so 40 and 41 are the first two special entries.
  EXPECT_EQ(together[40].error(), "Refusing many/nested: it is a nested git repository.");
  EXPECT_EQ(together[41].error(), "Refusing many/to-nested: it is a nested git repository.");
  // The hashes likewise, without the folder that git cannot hash.
  std::erase(accepted, "many/folder");
  auto ids = ship::core::blob_ids({}, repo.path(), accepted);
  ASSERT_TRUE(ids) << ids.error();
  for (std::size_t i = 0; i < accepted.size(); ++i)
    EXPECT_EQ((*ids)[i], ship::core::blob_ids({}, repo.path(), {accepted[i]})->front());
  // The accepted list ends with to-folder, to-file and gone, which is why the last three ids are
  // checked from the back. Links are fingerprinted by the target they name and are not followed.
  EXPECT_EQ(ids->back(), "many/gone:deleted");
  EXPECT_EQ((*ids)[accepted.size() - 2], "many/to-file:link:f0.txt");
  EXPECT_EQ((*ids)[accepted.size() - 3], "many/to-folder:link:folder");
}

TEST(Changes, ListsEachPathOnce) {
  support::GitRepo repo;
  repo.write("a", "a\n");
  repo.write("keep", "k\n");
  repo.commit();
  EXPECT_EQ(ship::core::changes("git", repo.path()), std::vector<Change>{});
  // The rename must come out as two entries, a deleted and b modified, and not as one renamed
  // path, since each path is ticked and staged by itself.
  repo.git({"mv", "a", "b"});
  repo.write("keep", "changed\n");
  // The untracked file has to be listed by its full path, not just as its new folder.
  repo.write("new dir/with space.txt", "n\n");
  auto changed = ship::core::changes("git", repo.path());
  ASSERT_TRUE(changed) << changed.error();
  // The last field tells whether the change is staged: git mv stages both of its paths, while the
  // edit and the new file are not staged. The list is sorted by path.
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

TEST(RepoStart, AnswersAsEachStepAlone) {
  support::GitRepo repo;
  repo.write("sub/f.txt", "x");
  const std::string head = repo.git({"rev-parse", "HEAD"}).substr(0, 40);
  // A repository in a folder whose name holds a line feed.
  const fs::path odd = repo / "line\nfeed";
  repo.git({"init", "-q", "-b", "main", odd.string()});
  repo.git({"-C", odd.string(), "commit", "-q", "--allow-empty", "-m", "x"});
  const std::string odd_head = repo.git({"-C", odd.string(), "rev-parse", "HEAD"}).substr(0, 40);
  // The cases run in order on one repository and their git commands are not undone: the tag is
  // still there when HEAD is detached. The odd folder is a repository of its own and is not
  // affected.
  struct Case {
    std::string name;
    std::vector<std::string> git;
    fs::path folder, root;
    std::string head;
    std::optional<std::string> branch;
  } cases[] = {
      {"on a branch", {}, repo / "sub", repo.path(), head, "main"},
      {"a tag of the branch's name",
       {"tag", "main"},
       repo / "sub",
       repo.path(),
       head,
       "heads/main"},
      {"detached", {"switch", "-q", "--detach"}, repo.path(), repo.path(), head, std::nullopt},
      {"odd folder", {}, odd, odd, odd_head, "main"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.git.empty()) repo.git(c.git);
    auto start = ship::core::repo_start("git", " " + c.folder.string() + " ");
    ASSERT_TRUE(start) << start.error();
    EXPECT_EQ(start->root, c.root);
    EXPECT_EQ(start->head, c.head);
    EXPECT_EQ(start->branch, c.branch);
  }
  support::TempDir plain;
  support::GitRepo empty(false);
  EXPECT_EQ(ship::core::repo_start("git", (repo / "sub/f.txt").string()).error(),
            (repo / "sub/f.txt").string() + " is not a folder.");
  EXPECT_EQ(ship::core::repo_start("git", plain.path().string()).error(),
            "This project is not a git repository, so there is nothing to ship.");
  EXPECT_EQ(ship::core::repo_start("no-git-here", repo.path().string()).error(),
            "no-git-here is not installed (or is not on the PATH).");
  EXPECT_EQ(ship::core::repo_start("git", empty.path().string()).error(), ship::core::kNoCommits);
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
  // The list runs from oldest to newest, so "one" comes first.
  EXPECT_TRUE(commits[0].ends_with(" one"));
  // With the last argument true, one of the two commits is left out.
  EXPECT_EQ(ship::core::earlier_commits("git", repo.path(), "work", true, "main", true).size(), 1u);
  // A base that does not exist gives an empty list and no error.
  EXPECT_TRUE(ship::core::earlier_commits("git", repo.path(), "work", true, "nope", false).empty());

  // 45,000 commits ahead of the base print about 9.5 MB: all of them listed.
  std::string stream;
  for (int i = 1; i <= 45'000; ++i) {
    // Each subject is 13 + 6 + 1 + 192 characters and a line feed, 213 bytes, so 45,000 of them
    // make 9,585,000 bytes and pass 8 MiB on their own.
    const std::string subject = fmt::format("long history {:06} {:-<192}\n", i, "subject");
    // fast-import builds the history from one stream, which saves starting git 45,000 times. The
    // number after "data" must be the exact byte count of the subject, and each commit names the
    // one before it as parent, the first one main. No files are given, so every commit keeps
    // main's tree.
    stream += fmt::format("commit refs/heads/long\nmark :{}\ncommitter A <a@b> {} +0000\n"
                          "data {}\n{}from {}\n\n",
                          i, 1'700'000'000 + i, subject.size(), subject,
                          i > 1 ? fmt::format(":{}", i - 1) : std::string("refs/heads/main"));
  }
  const fs::path script = repo / ".git/history.fi";
  std::ofstream(script, std::ios::binary) << stream;
  ASSERT_EQ(std::system(fmt::format("git -C '{}' fast-import --quiet < '{}'", repo.path().string(),
                                    script.string())
                            .c_str()),
            0);
  repo.git({"checkout", "-q", "long"});
  auto long_history = ship::core::earlier_commits("git", repo.path(), "long", true, "main", false);
  // The file f is on work and not on long, so this switch back is needed for the fingerprints
  // below.
  repo.git({"checkout", "-q", "work"});
  ASSERT_EQ(long_history.size(), 45'000u);
  EXPECT_TRUE(long_history.front().find(" long history 000001 subject") != std::string::npos);
  EXPECT_TRUE(long_history.back().find(" long history 045000 subject") != std::string::npos);

  fs::create_symlink("f", repo / "l");
  auto ids = ship::core::blob_ids({}, repo.path(), {"f", "l", "gone"});
  ASSERT_TRUE(ids);
  // "f:" and the 40 characters of the blob id.
  EXPECT_EQ((*ids)[0].size(), 2u + 40);
  EXPECT_EQ((*ids)[1], "l:link:f");
  EXPECT_EQ((*ids)[2], "gone:deleted");
  EXPECT_EQ(ship::core::sha(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(BlobIds, ManyFilesAndAwkwardNamesInOneRun) {
  support::GitRepo repo;
  // 40,000 files under a long folder: about 4.5 MB of paths on git's input
  // while it prints 1.6 MB of ids.
  const std::string folder(100, 'd');
  // Both directions are far larger than a pipe holds. Feeding git all the paths before reading any
  // id would block for ever: git would wait for its output to be read and stop taking input.
  std::vector<std::string> files;
  for (int i = 0; i < 40'000; ++i) {
    files.push_back(fmt::format("{}/f{}.txt", folder, i));
    repo.write(files.back(), fmt::format("{}\n", i));
  }
  // Names a line of plain input cannot carry, and two that need no quoting.
  for (const char* name :
       {"\"quoted", "line\nfeed", "ends\r", "back\\slash \"x\"", "tab\tand space", "caf\xC3\xA9"}) {
    files.emplace_back(name);
    // Each file contains its own name, so no two awkward files share an id and a mix-up between
    // them would show.
    repo.write(name, name);
  }
  auto ids = ship::core::blob_ids({}, repo.path(), files);
  ASSERT_TRUE(ids) << ids.error();
  ASSERT_EQ(ids->size(), files.size());
  // Spot checks across the run, and every awkward name.
  std::vector<std::size_t> checked = {0, 19'999, 39'999};
  for (std::size_t i = 40'000; i < files.size(); ++i)
    checked.push_back(i);
  for (const std::size_t i : checked) {
    const std::string id = repo.git({"hash-object", "--", files[i]});
    EXPECT_EQ((*ids)[i], fmt::format("{}:{}", files[i], id.substr(0, id.size() - 1))) << i;
  }
  // As many distinct entries as files means that no file was answered twice in place of another.
  const std::set<std::string> distinct(ids->begin(), ids->end());
  EXPECT_EQ(distinct.size(), files.size());
  // A ticked path that is a folder now, or under a file now, is gone as a
  // file; a FIFO stops the run at once, never waited on.
  fs::create_directory(repo / "folder");
  // Here files[0] is a regular file, so nothing can exist below it; that counts as deleted and not
  // as an error.
  EXPECT_EQ(ship::core::blob_ids({}, repo.path(), {"folder", files[0] + "/under"}),
            (std::vector<std::string>{"folder:deleted", files[0] + "/under:deleted"}));
  // Opening a FIFO for reading waits until something opens it for writing, so its type has to be
  // found out before any attempt to hash it.
  ASSERT_EQ(::mkfifo((repo / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(ship::core::blob_ids({}, repo.path(), {files[0], "fifo", files[1]}).error(),
            "fifo is not a regular file, link or folder, so it cannot be shipped.");
}

} // namespace
