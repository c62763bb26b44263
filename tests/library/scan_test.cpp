/*
 * These tests scan real temporary folders with scan_sources and compare the paths it returns, in
 * order, with fixed lists. The helpers write the files, some grown to an exact size, and cut the
 * temporary root off the results so the lists stay short. The tests cover what a walk takes and
 * what it counts as skipped, how differently spelled paths to one place become one, and the limit
 * on the number of files. The expected order matters throughout, since whole vectors are compared.
 */
#include "library/scan.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using library::index::scan_sources;
using support::write_file;

// Works on the path text alone, so a link in a path is not followed and stays visible in the
// result.
std::vector<std::string> names(const std::vector<std::string>& paths, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& p : paths)
    out.push_back(fs::path(p).lexically_relative(root).generic_string());
  return out;
}

// Growing an empty file fills it with zeros, so a 40 MB case needs no 40 MB string in memory.
void sized(const fs::path& path, std::uintmax_t size) {
  write_file(path, "");
  fs::resize_file(path, size);
}

TEST(Scan, WalksFoldersInByteOrderAndSkipsWhatItCannotRead) {
  support::TempDir dir;
  // The root has a hidden name, yet it is walked: hidden entries are passed over inside a source,
  // not when they are the source.
  const fs::path root = dir / ".notes";
  for (const char* name : {"b.txt", "A.md", "a.pdf", "Notes.TXT", "Makefile", "archive.tar.gz",
                           "photo.jpeg", ".env", "sub/deep.rs", ".git/x.txt", "node_modules/m.js",
                           "target/t.rs", "sub/build/b.c", "Build/kept.c"})
    write_file(root / name, "x");
  write_file(root / "empty.txt", "");
  sized(root / "max.log", 40'000'000);
  sized(root / "over.log", 40'000'001);
  fs::create_directory_symlink(root / "sub", root / "linked");
  fs::create_symlink(root / "b.txt", root / "link.txt");
  library::index::Skipped skipped;
  auto found = scan_sources({root.string()}, &skipped);
  // Capitals sort before small letters in byte order. "Build" is kept because the skipped name
  // "build" is matched with its case.
  EXPECT_EQ(names(found, root),
            (std::vector<std::string>{"A.md", "Build/kept.c", "Notes.TXT", "a.pdf", "b.txt",
                                      "max.log", "sub/deep.rs"}));
  // Hidden entries, skipped folders and links are not counted.
  EXPECT_EQ(skipped, (library::index::Skipped{
                         {"compressed", 1}, {"empty", 1}, {"too large", 1}, {"unknown type", 2}}));

  // The same folder twice, a file given directly (any type, any size), a
  // link to a folder as a source, a source that is gone.
  fs::create_directory_symlink(root, dir / "alias");
  auto again = scan_sources({(dir / "gone").string(), root.string() + "/", root.string(),
                             (root / "over.log").string(), (root / "Makefile").string(),
                             (root / "b.txt").string(), (dir / "alias").string()});
  EXPECT_EQ(names(std::vector<std::string>(again.begin(), again.begin() + 9), root),
            (std::vector<std::string>{"A.md", "Build/kept.c", "Notes.TXT", "a.pdf", "b.txt",
                                      "max.log", "sub/deep.rs", "over.log", "Makefile"}));
  // Seven files from the root, two given directly and seven through the alias make 16; the second
  // b.txt adds none.
  EXPECT_EQ(again.size(), 16u); // the alias walk lists the files under its own path
  EXPECT_EQ(again[9], (dir / "alias").string() + "/A.md");
}

TEST(Scan, LexicalNormalFormsAndOneFileOnce) {
  support::TempDir dir;
  // Resolved first, so that no link in the temporary folder's own path can affect how ".." is
  // folded.
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "two");
  fs::create_directories(root / "real/inner");
  fs::create_directory_symlink(root / "real/inner", root / "link");
  const std::string r = root.string();
  struct Case {
    std::string path, normal;
  } cases[] = {
      {r + "/two", r + "/two"},
      {r + "/two/../two", r + "/two"},
      {r + "/./two/", r + "/two"},
      {"/" + r + "//two", r + "/two"},
      {r + "/link/..", r + "/link/.."}, // ".." after a link is where the link leads
      {r + "/missing/../two", r + "/two"},
      {"/..", "/"},
      {"./a//b/", "a/b"},
      {"../a", "../a"},
      {".", "."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(library::index::lexical_normal(c.path), c.normal) << c.path;

  for (int i = 0; i < 4; ++i)
    write_file(root / "two" / fmt::format("{}.txt", i), "x");
  auto found = scan_sources({r + "/two", r + "/two/../two", r + "/./two/", "/" + r + "//two",
                             r + "/two/1.txt", r + "/two/./2.txt"});
  EXPECT_EQ(names(found, root),
            (std::vector<std::string>{"two/0.txt", "two/1.txt", "two/2.txt", "two/3.txt"}));
}

TEST(Scan, StopsAtFiveThousandFiles) {
  support::TempDir dir;
  // The zero padding makes byte order equal number order, so the 5000th file is f4999.txt.
  for (int i = 0; i < 6000; ++i)
    write_file(dir / "many" / fmt::format("f{:04}.txt", i), "x");
  write_file(dir / "later" / "l.txt", "x");
  auto found = scan_sources({(dir / "many").string(), (dir / "later").string()});
  ASSERT_EQ(found.size(), 5000u);
  EXPECT_EQ(fs::path(found.back()).filename(), "f4999.txt");
}

} // namespace
