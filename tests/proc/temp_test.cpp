// Our temporary entries: made, locked and removed by one routine, which no
// code in src/ goes around.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "proc/temp.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace temp = proc::temp;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Whether another opener can take the entry's lock for itself.
bool lockable(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

TEST(TempEntry, IsNewLockedWhileHeldAndRemovedWhenDropped) {
  support::TempDir dir;
  struct Case {
    const temp::Kind& kind;
    unsigned mode; // with a creation mask of 022
  } cases[] = {{temp::kCheckLog, 0644},
               {temp::kShipText, 0600},
               {temp::kSandbox, 0700},
               {temp::kBrowserTemp, 0700}};
  const mode_t mask = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind.prefix);
    fs::path path;
    {
      auto a = temp::Entry::make(c.kind, dir.path());
      auto b = temp::Entry::make(c.kind, dir.path());
      ASSERT_TRUE(a && b) << (a ? b.error() : a.error());
      path = a->path();
      EXPECT_NE(path, b->path());
      EXPECT_EQ(path.parent_path(), dir.path());
      const std::string name = path.filename().string();
      EXPECT_TRUE(name.starts_with(c.kind.prefix) && name.ends_with(c.kind.suffix)) << name;
      EXPECT_EQ(name.size(),
                c.kind.prefix.size() + (c.kind.short_name ? 6 : 36) + c.kind.suffix.size());
      EXPECT_EQ(fs::is_directory(path), c.kind.folder);
      EXPECT_EQ(mode_of(path), c.mode);
      EXPECT_FALSE(lockable(path));
      if (c.kind.folder) {
        support::write_file(path / "inside/f", "x");
      } else {
        ASSERT_TRUE(a->write("bytes"));
        EXPECT_EQ(support::read_file(path), "bytes");
      }
      temp::Entry moved = std::move(*a);
      EXPECT_EQ(moved.path(), path);
      EXPECT_TRUE(a->path().empty());
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  }
  ::umask(mask);
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_EQ(temp::Entry::make(temp::kCheckLog, dir / "missing").error(),
            "No such file or directory");
}

TEST(TempEntry, RemovalMakesOurFoldersWritableAndNeverFollowsALink) {
  support::TempDir dir, outside;
  support::write_file(outside / "keep/kept.txt", "kept");
  const fs::path tree = dir / "tree";
  // Read-only, unreadable and unsearchable folders, a deep chain, and links
  // to a folder and a file outside.
  support::write_file(tree / "ro/sub/f", "x");
  support::write_file(tree / "none/f", "x");
  support::write_file(tree / "search-only/f", "x");
  fs::path deep = tree / "deep";
  for (int i = 0; i < 300; ++i)
    deep /= "d";
  support::write_file(deep / "f", "x");
  fs::create_directory_symlink(outside / "keep", tree / "ro/link");
  fs::create_symlink(outside / "keep/kept.txt", tree / "file-link");
  for (const auto& [path, mode] :
       std::vector<std::pair<fs::path, unsigned>>{{tree / "ro/sub", 0555},
                                                  {tree / "ro", 0555},
                                                  {tree / "none", 0},
                                                  {tree / "search-only", 0111},
                                                  {deep.parent_path(), 0500},
                                                  {tree, 0555}})
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chmod((outside / "keep").c_str(), 0555), 0);

  EXPECT_TRUE(temp::remove_tree(tree));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(support::read_file(outside / "keep/kept.txt"), "kept");
  // The link's target keeps its own mode: nothing was done through the link.
  EXPECT_EQ(mode_of(outside / "keep"), 0555u);
  ::chmod((outside / "keep").c_str(), 0755);

  // A link at the top goes as a link; a missing path counts as gone.
  fs::create_directory_symlink(outside / "keep", dir / "top-link");
  EXPECT_TRUE(temp::remove_tree(dir / "top-link"));
  EXPECT_TRUE(fs::exists(outside / "keep/kept.txt"));
  EXPECT_TRUE(temp::remove_tree(dir / "never-was"));
}

// A source file without its comment lines.
std::string code_of(const fs::path& file) {
  std::ifstream in(file);
  std::string code;
  for (std::string line; std::getline(in, line);)
    if (!line.substr(line.find_first_not_of(" \t") == std::string::npos
                         ? line.size()
                         : line.find_first_not_of(" \t"))
             .starts_with("//"))
      code += line + "\n";
  return code;
}

// Code in src/ that makes a temporary entry without the routine: a call that
// makes one, a name with one of the routine's prefixes, or a "corvanthis-"
// name in a file that names a temporary folder.
std::vector<std::string> bypasses(const fs::path& src) {
  // Siblings of the file they replace, not entries of a temporary folder.
  const std::set<std::string> siblings = {"platform/files.cpp", "platform/updates/updates.cpp"};
  // Names of programs and threads, not of entries.
  const std::set<std::string> programs = {"corvanthis-check-reporter", "corvanthis-ipc",
                                          "corvanthis-pdf-pages", "corvanthis-watch"};
  static const RE2 maker(R"(\b(mkstemps?|mkostemps?|mkdtemp|tmpfile|tmpnam|tempnam|)"
                         R"(temp_directory_path)\b)");
  static const RE2 folder(R"(temp::folder\(\)|system_temp\(\)|temp_dir\(\)|"TMPDIR"|"/tmp)");
  static const RE2 name(R"re("(corvanthis-[A-Za-z0-9_-]*))re");
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    const std::string rel = entry.path().lexically_relative(src).generic_string();
    if (rel == "proc/temp.cpp" || rel == "proc/temp.h") continue;
    const std::string code = code_of(entry.path());
    if (!siblings.contains(rel) && RE2::PartialMatch(code, maker))
      found.push_back(rel + " makes a temporary entry itself");
    const bool names_folder = RE2::PartialMatch(code, folder);
    re2::StringPiece input(code.data(), code.size());
    std::string word;
    while (RE2::FindAndConsume(&input, name, &word)) {
      if (programs.contains(word)) continue;
      bool prefixed = false;
      for (const auto& kind : temp::kinds())
        prefixed = prefixed || word.starts_with(kind.prefix);
      if (prefixed || names_folder) found.push_back(rel + " names \"" + word + "\" itself");
    }
  }
  return found;
}

TEST(TempEntry, NoCodeMakesATemporaryEntryWithoutTheRoutine) {
  const auto found = bypasses(fs::path(CORVANTHIS_SOURCE_DIR) / "src");
  EXPECT_TRUE(found.empty()) << testing::PrintToString(found);
  // Each way around it is caught.
  support::TempDir src;
  const std::vector<std::string> cases = {
      "auto p = fs::temp_directory_path() / name;",
      "mkdtemp(pattern.data());",
      "Entry log = dir / (\"corvanthis-check-\" + id);",
      "auto p = proc::temp::folder() / \"corvanthis-new-thing\";",
  };
  for (const auto& code : cases) {
    support::write_file(src / "m/a.cpp", code);
    EXPECT_EQ(bypasses(src.path()).size(), 1u) << code;
  }
  support::write_file(src / "m/a.cpp", "run(\"corvanthis-check-reporter\", \"/tmp\");");
  EXPECT_TRUE(bypasses(src.path()).empty());
}

// Code in src/ that removes a folder tree without `remove_tree`, which never
// goes through a link, even one put in place while it works.
std::vector<std::string> tree_removals(const fs::path& src) {
  static const RE2 removal(R"(\b(fs|filesystem)::remove_all\s*\()");
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    if (RE2::PartialMatch(code_of(entry.path()), removal))
      found.push_back(entry.path().lexically_relative(src).generic_string());
  }
  return found;
}

TEST(TempEntry, NoCodeRemovesAFolderTreeWithoutTheRoutine) {
  const auto found = tree_removals(fs::path(CORVANTHIS_SOURCE_DIR) / "src");
  EXPECT_TRUE(found.empty()) << testing::PrintToString(found);
  support::TempDir src;
  for (const std::string code :
       {"fs::remove_all(copy, ec);", "std::filesystem::remove_all (dir);"}) {
    support::write_file(src / "m/a.cpp", code);
    EXPECT_EQ(tree_removals(src.path()).size(), 1u) << code;
  }
  support::write_file(src / "m/a.cpp", "auto done = remove_all_worktrees(arena);");
  EXPECT_TRUE(tree_removals(src.path()).empty());
}

} // namespace
