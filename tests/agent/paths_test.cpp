#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "agent/paths.h"
#include "agent/text.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using agent::paths::resolve;

class Paths : public ::testing::Test {
protected:
  Paths() {
    support::write_file(project / "a/x.txt", "x");
    support::write_file(outside / "secret.txt", "s");
    fs::create_directory_symlink(outside.path(), project / "link");
    root = fs::canonical(project.path());
  }
  support::TempDir project{"corvanthis-project"};
  support::TempDir outside{"corvanthis-outside"};
  fs::path root;
};

TEST_F(Paths, ResolveKeepsEveryPathInsideTheProject) {
  for (const char* path :
       {"../x", "/etc/passwd", "link/secret.txt", "link", "new/../b.txt", "a/../../x"}) {
    auto resolved = resolve(root, path);
    ASSERT_FALSE(resolved) << path << " gave " << *resolved;
    EXPECT_EQ(resolved.error(), fmt::format("Path {} is outside the project folder.", path));
  }
  EXPECT_EQ(resolve(root, "a/../b.txt"), root / "b.txt");
  EXPECT_EQ(resolve(root, "  a/x.txt "), root / "a/x.txt");
  EXPECT_EQ(resolve(root, "new/dir/./f"), root / "new/dir/f");
  EXPECT_EQ(resolve(root, (root / "a").string()), root / "a");
  EXPECT_EQ(resolve(root, "  "), root);
}

TEST_F(Paths, RelativeDisplayForm) {
  EXPECT_EQ(agent::paths::rel(root, root), ".");
  EXPECT_EQ(agent::paths::rel(root, root / "a/x.txt"), "a/x.txt");
  EXPECT_EQ(agent::paths::rel(root, "/etc/passwd"), "/etc/passwd");
  EXPECT_TRUE(agent::paths::same("/p/a//b", "/p/a/b/"));
  EXPECT_FALSE(agent::paths::within("/p/ab", "/p/a"));
}

TEST_F(Paths, CanonicalRootNamesThePathAsPassed) {
  EXPECT_EQ(agent::paths::canonical_root("  " + project.path().string() + " "), root);
  const std::string missing = " " + (project / "nope").string();
  EXPECT_EQ(agent::paths::canonical_root(missing).error(),
            fmt::format("Project folder {} is not usable: No such file or directory", missing));
  const std::string file = (project / "a/x.txt").string();
  EXPECT_EQ(agent::paths::canonical_root(file).error(),
            fmt::format("Project path {} is not a directory.", file));
}

TEST(TruncateChars, CountsCharactersNotBytes) {
  std::string accents;
  for (int i = 0; i < 301; ++i)
    accents += "é";
  const std::string cut = agent::tools::truncate_chars(accents, 300);
  EXPECT_EQ(cut.size(), 600u);
  EXPECT_EQ(agent::tools::truncate_chars(cut, 300), cut);
}

} // namespace
