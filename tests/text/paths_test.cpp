#include "text/paths.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

TEST(Paths, ComparesByWholeComponents) {
  struct Case {
    const char* path;
    const char* root;
    bool same, within;
    std::optional<fs::path> below;
  } cases[] = {
      {"/a/b", "/a/b", true, true, fs::path()},
      {"/a/b/", "/a/b", true, true, fs::path()},
      {"/a/b", "/a/b/", true, true, fs::path()},
      {"/a//b", "/a/b", true, true, fs::path()},
      {"/a/b/c/", "/a/b", false, true, fs::path("c")},
      {"/a/b/c/d", "/a//b/", false, true, fs::path("c/d")},
      {"/a/bc", "/a/b", false, false, std::nullopt},
      {"/a", "/a/b", false, false, std::nullopt},
      {"a/b", "/a", false, false, std::nullopt},
      {"/a/b", "/", false, true, fs::path("a/b")},
      {"/", "/", true, true, fs::path()},
      {"/", "/a", false, false, std::nullopt},
      {"a/b", "a", false, true, fs::path("b")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " and " + c.root);
    EXPECT_EQ(text::paths::same(c.path, c.root), c.same);
    EXPECT_EQ(text::paths::same(c.root, c.path), c.same);
    EXPECT_EQ(text::paths::within(c.path, c.root), c.within);
    EXPECT_EQ(text::paths::below(c.path, c.root), c.below);
  }
}

} // namespace
