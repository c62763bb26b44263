/*
 * Runs doors::check over the real source tree, where it must find nothing, and over small planted
 * trees that show what it reports and what it lets be. Each planted case gets a temporary folder
 * of its own, so the problems counted come from that case alone.
 */
#include "doors.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(Doors, EveryReadOfAFileGoesThroughTheBoundedReader) {
  const auto problems = doors::check(fs::path(CORVANTHIS_SOURCE_DIR) / "src");
  EXPECT_TRUE(problems.empty()) << fmt::format("{}", fmt::join(problems, "\n"));
}

TEST(Doors, CatchesRawReadsAndLetsWritesAndFoldersBe) {
  struct Case {
    const char* file;
    const char* content;
    // Looked for as a fragment of the problem, so it may stop before the advice at its end.
    const char* problem; // empty: none
  } cases[] = {
      {"skills/planted.cpp", "void f() {\n  std::ifstream in(path);\n}\n",
       "skills/planted.cpp:2: std::ifstream; use bounded::read"},
      {"skills/bare.cpp", "using std::ifstream;\n", "skills/bare.cpp:1: std::ifstream"},
      {"a/read.cpp", "int fd = ::open(p, O_RDONLY | O_CLOEXEC);\n",
       "a/read.cpp:1: open for reading"},
      {"a/at.cpp", "int fd = openat(dir,\n  name, O_NONBLOCK);\n",
       "a/at.cpp:1: openat for reading"},
      {"a/c.cpp", "FILE* f = std::fopen(p.c_str(), \"rb\");\n", "a/c.cpp:1: fopen for reading"},
      {"a/write.cpp", "::open(p, O_WRONLY | O_CREAT, 0644); fopen(p, \"wb\");\n", ""},
      {"a/both.cpp", "::open(p, O_RDWR | O_CREAT, 0600);\n", ""},
      {"a/folder.cpp", "::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);\n", ""},
      {"a/member.cpp", "db.open(x); Source::open(j, shape); reader->open(O_RDONLY);\n", ""},
      {"a/comment.cpp", "// std::ifstream in(path);\n/* ::open(p, O_RDONLY) */\n", ""},
      {"a/name.cpp", "std::string s = \"std::ifstream\"; int zip_fopen(int, const char*);\n", ""},
      {"a/literals.cpp",
       "int n = 40'000;\nauto s = R\"x(std::ifstream \"in\")x\";\n::open(p, O_RDONLY);\n",
       "a/literals.cpp:3: open for reading"},
      {"bounded/bounded.cpp", "::openat(dir, name, O_RDONLY);\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    support::TempDir dir{"corvanthis-doors"};
    // A write beside the case's file, which must add no problem of its own; with it, even the
    // smallest tree has a second file to scan.
    support::write_file(dir / "src" / "a" / "fine.cpp", "int x = ::open(p, O_WRONLY);\n");
    support::write_file(dir / "src" / c.file, c.content);
    const auto problems = doors::check(dir / "src");
    // Compares the characters; c.problem == "" would compare pointers.
    if (std::string_view(c.problem).empty()) {
      EXPECT_TRUE(problems.empty()) << fmt::format("{}", fmt::join(problems, "\n"));
    } else {
      // Exactly one, so a read reported twice fails too. ASSERT also stops the test before
      // problems[0] is read from an empty list.
      ASSERT_EQ(problems.size(), 1u) << fmt::format("{}", fmt::join(problems, "\n"));
      EXPECT_NE(problems[0].find(c.problem), std::string::npos) << problems[0];
    }
  }
}

} // namespace
