/*
 * Runs layering::check over the real tree and over a small one built on disk that follows its own
 * table. Each case first proves that the small tree is without problems, then adds one include and
 * looks for the problem it should cause.
 */
#include "layering.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string joined(const std::vector<std::string>& lines) {
  return fmt::format("{}", fmt::join(lines, "\n"));
}

TEST(Layering, TheSourceTreeFollowsTheLayerTable) {
  const auto problems = layering::check(fs::path(CORVANTHIS_SOURCE_DIR) / "src", LAYERS_FILE);
  EXPECT_TRUE(problems.empty()) << joined(problems);
}

// A small tree: a -> b in order, then each case adds one include.
struct Fixture {
  // Stays first: members are initialised in the order they are declared, and src and layers are
  // built from dir.
  support::TempDir dir{"corvanthis-layering"};
  fs::path src = dir / "src";
  fs::path layers = dir / "layers.txt";
  Fixture() {
    for (const char* m : {"a", "b", "b/inner", "platform", "shell"})
      support::write_file(src / m / "CMakeLists.txt", "");
    support::write_file(src / "a" / "a.h", "#pragma once\n");
    support::write_file(src / "b" / "b.h", "#include \"a/a.h\"\n");
    support::write_file(src / "b" / "inner" / "i.h", "#include \"b/b.h\"\n");
    support::write_file(src / "platform" / "p.cpp", "#include <gtk/gtk.h>\n#include \"a/a.h\"\n");
    support::write_file(src / "shell" / "s.cpp", "#include \"b/inner/i.h\"\n");
    // Ranks are a 0, b and platform 1, b/inner 2, shell 3, so each quoted include written above
    // goes to a lower one.
    support::write_file(layers, "# lowest first\na\nb platform\nb/inner\nshell\n");
  }
};

TEST(Layering, ReportsEachBreakWithTheFilesThatCauseIt) {
  struct Case {
    const char* file;
    const char* content;
    std::vector<std::string> expected; // fragments of the one problem
  } cases[] = {
      {"a/back.cpp", "#include \"b/b.h\"\n", {"cycle:", "a -> b (a/back.cpp)", "b -> a (b/b.h)"}},
      {"a/up.cpp", "#include \"shell/x.h\"\n", {"a includes shell (a/up.cpp)"}},
      {"b/side.cpp", "#include \"platform/p.h\"\n", {"b includes platform (b/side.cpp)", "lower"}},
      {"b/ui.cpp", "  #  include <webkit2/webkit2.h>\n", {"b/ui.cpp includes <webkit2/webkit2.h>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // A new tree for each case, so one case's include does not reach the next.
    Fixture f;
    EXPECT_TRUE(layering::check(f.src, f.layers).empty())
        << joined(layering::check(f.src, f.layers));
    support::write_file(f.src / c.file, c.content);
    // Targets must exist to count, as real headers do.
    support::write_file(f.src / "shell" / "x.h", "");
    support::write_file(f.src / "platform" / "p.h", "");
    const auto problems = layering::check(f.src, f.layers);
    // One include can cause more than one problem: a/back.cpp makes a cycle and also goes to a
    // higher layer. So the fragments are looked for in the joined text.
    ASSERT_FALSE(problems.empty());
    const std::string text = joined(problems);
    for (const auto& fragment : c.expected)
      EXPECT_NE(text.find(fragment), std::string::npos) << text;
  }
}

TEST(Layering, AModuleMissingFromTheTableIsReported) {
  Fixture f;
  support::write_file(f.src / "c" / "CMakeLists.txt", "");
  const auto problems = layering::check(f.src, f.layers);
  // c holds no source file, so the missing line is its only problem.
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("module c has no line"), std::string::npos);
}

} // namespace
