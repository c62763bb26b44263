/*
 * Checks how project paths are resolved, displayed and opened, using two real temporary folders: a
 * project, and a folder outside it that a symlink in the project leads to. The fixture builds both
 * afresh for each test, so folders made by one test can't disturb another. Many cases compare
 * whole error texts, so rewording a message fails here too. The last test needs no folders and
 * covers cutting text by characters.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "agent/paths.h"
#include "agent/text.h"
#include "support/temp_dir.h"
#include "text/paths.h"

namespace {

namespace fs = std::filesystem;
using agent::paths::resolve;

class Paths : public ::testing::Test {
protected:
  Paths() {
    support::write_file(project / "a/x.txt", "x");
    support::write_file(outside / "secret.txt", "s");
    fs::create_directory_symlink(outside.path(), project / "link");
    // The temporary folder may itself be reached through a symlink, so expected paths are built on
    // its canonical form.
    root = fs::canonical(project.path());
  }
  support::TempDir project{"corvanthis-project"};
  support::TempDir outside{"corvanthis-outside"};
  fs::path root;
};

TEST_F(Paths, ResolveKeepsEveryPathInsideTheProject) {
  // "new/../b.txt" is refused although it would land inside, because "new" doesn't exist;
  // "a/../b.txt" below passes because "a" does.
  for (const char* path :
       {"../x", "/etc/passwd", "link/secret.txt", "link", "new/../b.txt", "a/../../x"}) {
    auto resolved = resolve(root, path);
    ASSERT_FALSE(resolved) << path << " gave " << *resolved;
    EXPECT_EQ(resolved.error(), fmt::format("Path {} is outside the project folder.", path));
  }
  // Accepted forms: surrounding spaces are dropped, parts that don't exist yet are allowed, an
  // absolute path under the root is kept, and a blank path means the root.
  EXPECT_EQ(resolve(root, "a/../b.txt"), root / "b.txt");
  EXPECT_EQ(resolve(root, "  a/x.txt "), root / "a/x.txt");
  EXPECT_EQ(resolve(root, "new/dir/./f"), root / "new/dir/f");
  EXPECT_EQ(resolve(root, (root / "a").string()), root / "a");
  EXPECT_EQ(resolve(root, "  "), root);
  using namespace std::string_literals;
  // The `s` suffix keeps the embedded NUL and what follows it; a plain C string would end there
  // and test a different path.
  for (const std::string& path : {".env\0.example"s, "a/x.txt\0"s, "\0"s, " a\0/../x "s}) {
    auto resolved = resolve(root, path);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), text::paths::nul_refusal(path)) << path;
  }
}

TEST_F(Paths, RelativeDisplayForm) {
  EXPECT_EQ(agent::paths::rel(root, root), ".");
  EXPECT_EQ(agent::paths::rel(root, root / "a/x.txt"), "a/x.txt");
  // A path outside the root has no relative form and is shown whole.
  EXPECT_EQ(agent::paths::rel(root, "/etc/passwd"), "/etc/passwd");
  EXPECT_TRUE(agent::paths::same("/p/a//b", "/p/a/b/"));
  // Containment goes by components, so sharing the text prefix "/p/a" isn't enough.
  EXPECT_FALSE(agent::paths::within("/p/ab", "/p/a"));
}

TEST_F(Paths, CanonicalRootNamesThePathAsPassed) {
  EXPECT_EQ(agent::paths::canonical_root("  " + project.path().string() + " "), root);
  const std::string missing = " " + (project / "nope").string();
  // The message keeps the leading space of `missing`, although the first case shows that spaces
  // are trimmed for the lookup.
  EXPECT_EQ(agent::paths::canonical_root(missing).error(),
            fmt::format("Project folder {} is not usable: No such file or directory", missing));
  const std::string file = (project / "a/x.txt").string();
  EXPECT_EQ(agent::paths::canonical_root(file).error(),
            fmt::format("Project path {} is not a directory.", file));
}

TEST_F(Paths, GitFoldersByAnySpelling) {
  using agent::paths::inside_git;
  for (const char* path : {".git", ".git/config", ".GIT/x", "a/.Git/b", "sub/.git"})
    EXPECT_TRUE(inside_git(root, root / path)) << path;
  // Only a whole component equal to ".git" in any case counts, not a name that merely starts or
  // ends with it.
  for (const char* path : {".gitignore", "a/.github/x", "git/x", "a/x.git"})
    EXPECT_FALSE(inside_git(root, root / path)) << path;
  // Only components below the root count.
  EXPECT_FALSE(inside_git(root / ".git", root / ".git/x"));
}

// The walk below the root stops at a link in place of a folder, which an
// ordinary open would follow out of the project.
TEST_F(Paths, OpenParentNeverFollowsAFolderLink) {
  using agent::paths::Folders;
  using agent::paths::open_parent;
  auto parent = open_parent(root, root / "a/x.txt");
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->name, "x.txt");
  // The file itself needn't exist, only its parent folder.
  EXPECT_TRUE(open_parent(root, root / "top.txt"));
  auto linked = open_parent(root, root / "link/secret.txt");
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().linked);
  // Must come before the Create call below, which makes the folders whose absence is checked here.
  EXPECT_EQ(open_parent(root, root / "new/dir/f").error().error, ENOENT);
  ASSERT_TRUE(open_parent(root, root / "new/dir/f", Folders::Create));
  EXPECT_TRUE(fs::is_directory(root / "new/dir"));
  EXPECT_FALSE(open_parent(root, root / "link/made/f", Folders::Create).has_value());
  // Create must not make folders through the link either.
  EXPECT_FALSE(fs::exists(outside / "made"));
  // Refused as malformed rather than missing: the root has no name below itself, ".." isn't
  // walked, and the last lies outside.
  for (const fs::path& path : {root, root / "a/../x", fs::path("/etc/passwd")})
    EXPECT_EQ(open_parent(root, path).error().error, EINVAL) << path;
}

TEST(TruncateChars, CountsCharactersNotBytes) {
  std::string accents;
  for (int i = 0; i < 301; ++i)
    accents += "é";
  // Each "é" takes two bytes in UTF-8, so 301 characters are 602 bytes and the first 300 are 600.
  // Cutting again at exactly the limit changes nothing.
  const std::string cut = agent::tools::truncate_chars(accents, 300);
  EXPECT_EQ(cut.size(), 600u);
  EXPECT_EQ(agent::tools::truncate_chars(cut, 300), cut);
}

} // namespace
