/*
 * Checks path comparison, the refusal of paths that hold a NUL, and the one-line form of file
 * names. Each test feeds literal text to `text::paths` and compares the result, with no files or
 * shared state, so a new rule needs only a new row or line.
 */
#include "text/paths.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

TEST(Paths, ComparesByWholeComponents) {
  struct Case {
    const char* path;
    const char* root;
    bool same, within;
    // The rest of the path below the root: empty when both are the same, no value when the path
    // lies outside.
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
    // Sameness must hold in both directions; `within` and `below` depend on which side is the
    // root.
    EXPECT_EQ(text::paths::same(c.root, c.path), c.same);
    EXPECT_EQ(text::paths::within(c.path, c.root), c.within);
    EXPECT_EQ(text::paths::below(c.path, c.root), c.below);
  }
}

TEST(Paths, RefusesANulAnywhere) {
  using namespace std::string_literals;
  EXPECT_EQ(text::paths::nul_refusal("a/b.txt"), std::nullopt);
  EXPECT_EQ(text::paths::nul_refusal(""), std::nullopt);
  // The `s` suffix keeps the bytes after the NUL; a plain literal would end at ".env" and pass.
  EXPECT_EQ(text::paths::nul_refusal(".env\0.example"s),
            "Cannot open \".env\\0.example\": the path holds a NUL character.");
  EXPECT_EQ(text::paths::nul_refusal("\0"s),
            "Cannot open \"\\0\": the path holds a NUL character.");
  // The quote stops after 200 characters, so the NUL at position 300 is found but not shown.
  EXPECT_EQ(text::paths::nul_refusal(std::string(300, 'p') + '\0'),
            "Cannot open \"" + std::string(200, 'p') + "…\": the path holds a NUL character.");
}

TEST(Paths, NamesOnOneLineAsGitQuotesThem) {
  using namespace std::string_literals;
  // A control character is what brings on the quoting; quotes and backslashes alone stay as they
  // are but are escaped once it happens. Byte 0x1b has no letter escape and becomes octal \033.
  struct Case {
    std::string name, shown;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"with \"quote\" and \\", "with \"quote\" and \\"},
      {"caf\xC3\xA9 \xE8\xAA\x9E.txt", "caf\xC3\xA9 \xE8\xAA\x9E.txt"},
      {"new\nline.txt", "\"new\\nline.txt\""},
      {"tab\there\r", "\"tab\\there\\r\""},
      {"\a\b\v\f", "\"\\a\\b\\v\\f\""},
      {"\x01\x1b[31m\x7f", "\"\\001\\033[31m\\177\""},
      {"q\"\n\\", "\"q\\\"\\n\\\\\""},
      {"\xE8\xAA\x9E\n", "\"\xE8\xAA\x9E\\n\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text::paths::one_line(c.name), c.shown) << c.name;
}

} // namespace
