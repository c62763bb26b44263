// The built-in tools on real folders: diff previews, the file and search
// tools, snapshots, the shell command and its sandbox.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "agent/context.h"
#include "agent/diff.h"
#include "agent/text.h"
#include "agent/tools.h"
#include "evals/sandbox.h"
#include "proc/child.h"
#include "support/fake_server.h"
#include "support/git_repo.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "text/text.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using types::Json;

// Makes the parent folders and replaces what was there. The stream is a temporary that closes at
// the end of its statement, so the bytes can be read back as soon as this returns.
void write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}
// Reads bytes as they are, with no line end translation. A file that cannot be opened gives "",
// the same as an empty one.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Both ends are included: numbered(1, 3) is "l1\nl2\nl3\n". Line n holds the text ln, so a wrong
// window shows at once in the output.
std::string numbered(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i)
    out += fmt::format("l{}\n", i);
  return out;
}

// A figure of /proc/self/status in kB ("VmRSS:", "VmHWM:").
long status_kb(std::string_view key) {
  std::ifstream status("/proc/self/status");
  // std::stol skips the blanks after the key and stops before the unit, so "VmRSS:   1234 kB"
  // gives 1234. A key that is not found gives 0.
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  return 0L;
}

// The temporary folder is declared before the tools because their root is taken from it during
// construction. The sandbox is off here, so a test that wants confinement has to switch it on.
struct Folder {
  support::TempDir dir{"corvanthis-tools"};
  agent::tools::Tools tools{.root = fs::canonical(dir.path()), .sandboxed = false};
  // Success and failure share one string, with "ERR " in front of an error, so a single comparison
  // checks both the outcome and the wording.
  std::string call(std::string_view name, const Json& args) {
    auto result = tools.execute_with(name, args);
    return result ? *result : "ERR " + result.error();
  }
};

TEST(Diff, Unified) {
  using agent::diff::unified;
  EXPECT_EQ(unified("f", "a\n", "a\n"), "(no changes)");
  // No old text means a file that does not exist yet, which is not the same as an empty one: the
  // old side is /dev/null and its range is 1,0.
  EXPECT_EQ(unified("n", std::nullopt, "x\ny\n"),
            "--- /dev/null\n+++ b/n\n@@ -1,0 +1,2 @@\n+x\n+y\n");
  EXPECT_EQ(unified("f", "a\nb\nc\n", "a\nB\nc\n"),
            "--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n");
  // A last line that only gains its line feed counts as unchanged, yet the texts differ, so the
  // result is a hunk of context lines and not "(no changes)".
  EXPECT_EQ(unified("f", "a\nb", "a\nb\n"), "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n b\n");
  EXPECT_EQ(unified("f", "a\nb\n", ""), "--- a/f\n+++ b/f\n@@ -1,2 +1,0 @@\n-a\n-b\n");
  std::string changed = numbered(1, 100);
  changed.replace(changed.find("l50\n"), 4, "X\n");
  const auto middle = unified("f", numbered(1, 100), changed);
  EXPECT_TRUE(middle.starts_with("--- a/f\n+++ b/f\n@@ -47,7 +47,7 @@\n l47\n")) << middle;
  EXPECT_TRUE(middle.ends_with("+X\n l51\n l52\n l53\n")) << middle;
  const auto big = unified("f", std::nullopt, numbered(1, 10000));
  EXPECT_TRUE(big.ends_with("\n… preview truncated"));
  // The limit is on the diff's bytes, and the note is added on top of the 6000 that are kept.
  EXPECT_EQ(big.size(), 6000 + std::string_view("\n… preview truncated").size());
}

TEST(FileTools, ReadFile) {
  Folder f;
  write(f.dir / "empty", "");
  write(f.dir / "ten", numbered(1, 10));
  write(f.dir / "big", numbered(1, 1000));
  // Only the first 8000 bytes decide whether a file is binary. A zero at index 8000 is the 8001st
  // byte and goes unnoticed, while one at index 7999 is the last that counts.
  std::string binary(8001, 'a');
  binary[8000] = '\0';
  write(f.dir / "late-zero", binary);
  binary[7999] = '\0';
  write(f.dir / "bin", binary);
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"path", "empty"}}, "(file has 0 lines)"},
      {{{"path", "ten"}, {"start_line", 50}}, "(file has 10 lines)"},
      {{{"path", "ten"}, {"start_line", -5}, {"end_line", "2"}},
       "1\tl1\n2\tl2\n… 8 more lines (use start_line 3 to continue)"},
      {{{"path", "ten"}, {"start_line", 9}}, "9\tl9\n10\tl10"},
      {{{"path", "ten"}, {"end_line", 0}}, "(file has 10 lines)"},
      {{{"path", "ten"}, {"start_line", " 10 "}}, "10\tl10"},
      {{{"path", "bin"}}, "ERR bin is a binary file."},
      {{{"path", "../x"}}, "ERR Path ../x is outside the project folder."},
      {{{"path", "nope"}}, "ERR Cannot read nope: No such file or directory"},
  };
  for (const auto& [args, expected] : cases)
    EXPECT_EQ(f.call("read_file", args), expected) << args;
  EXPECT_FALSE(f.call("read_file", {{"path", "late-zero"}}).starts_with("ERR"));
  // At most 400 lines are shown at once, so 1000 lines leave 600 and the next start is 401.
  const auto big = f.call("read_file", {{"path", "big"}});
  EXPECT_TRUE(big.starts_with("1\tl1\n"));
  EXPECT_TRUE(big.ends_with("400\tl400\n… 600 more lines (use start_line 401 to continue)")) << big;
  write(f.dir / "long", std::string(50000, 'x') + "\nnext\n");
  const auto long_line = f.call("read_file", {{"path", "long"}});
  // A long first line keeps the 16000 characters the model is given of it.
  EXPECT_EQ(long_line,
            "1\t" + std::string(16000, 'x') + "\n… 1 more lines (use start_line 2 to continue)");
}

// read_file as it was first written: the whole file decoded, then split; a
// first line shown longer than 16000 characters is cut to them and ends it.
std::string whole_file_window(const std::string& bytes, const Json& args) {
  if (bytes.substr(0, 8000).find('\0') != std::string::npos) return "ERR binary";
  // Repair comes before splitting, so broken bytes are already replaced when characters are
  // counted and lines are measured below.
  const std::string text = text::valid_utf8(bytes);
  const auto lines = agent::diff::split_lines(text);
  const std::int64_t total = static_cast<std::int64_t>(lines.size());
  const auto start_arg = agent::tools::int_arg(args, "start_line");
  // A missing or unreadable start, and any below 2, begins at the first line.
  const std::int64_t first = start_arg && *start_arg >= 2 ? *start_arg : 1;
  std::int64_t last = total;
  // A null or unreadable end_line leaves the window open to the last line. A negative one becomes
  // 0, which is below any start and so ends in the line count answer.
  if (args.contains("end_line") && !args["end_line"].is_null())
    if (auto end = agent::tools::int_arg(args, "end_line"))
      last = std::min(std::max<std::int64_t>(*end, 0), total);
  if (first > last) return fmt::format("(file has {} lines)", total);
  std::string out;
  std::int64_t shown = first - 1;
  for (std::int64_t n = first; n <= last && n - first < 400; ++n) {
    const std::string text(lines[static_cast<std::size_t>(n - 1)]);
    // Only the window's first line can be cut, and only when it is longer than 16000 characters;
    // one of exactly 16000 stays whole.
    const bool cut = n == first && text::char_count(text) > 16000;
    std::string line =
        fmt::format("{}\t{}\n", n, cut ? std::string(text::first_chars(text, 16000)) : text);
    // The budget counts the output's bytes, with line numbers, tabs and line feeds. The first line
    // is exempt: otherwise a long one would give an empty window whose next start was the same
    // line again, and the caller would never get past it.
    if (n != first && out.size() + line.size() > 40960) break;
    out += line;
    shown = n;
    // What would follow a cut line is left for the next call, which starts at the line after it;
    // the rest of the cut line is not offered again.
    if (cut) break;
  }
  // Each line was added with its line feed. The last one goes, since the note below brings its
  // own.
  if (!out.empty()) out.pop_back();
  if (shown < total)
    out +=
        fmt::format("\n… {} more lines (use start_line {} to continue)", total - shown, shown + 1);
  return out;
}

// The windowed reader gives what reading the whole file gave, byte for byte,
// across line ends, broken UTF-8, CR LF pairs and the reader's block edges.
TEST(FileTools, ReadFileWindowMatchesWholeFileReading) {
  Folder f;
  std::string blocks; // a multi-byte character and a CR LF pair on block edges
  // The edges are 64 KiB, 256 KiB and 1 MiB. Filling to one byte short of an edge puts the first
  // byte of the two-byte character before it and the second behind it. Filling on to one short of
  // twice the edge does the same to a CR LF pair, so a reader that handled each block by itself
  // would get both wrong.
  for (std::size_t edge : {std::size_t{1} << 16, std::size_t{1} << 18, std::size_t{1} << 20}) {
    while (blocks.size() < edge - 1)
      blocks += blocks.size() % 61 == 60 ? '\n' : 'b';
    blocks += "\xc3\xa9\r\n";
    while (blocks.size() < 2 * edge - 1)
      blocks += blocks.size() % 47 == 46 ? '\n' : 'c';
    blocks += "\r\n";
  }
  std::string budget; // lines around the 40960-byte output limit
  for (int i = 0; i < 30; ++i)
    budget += std::string(1360 + i, 'w') + (i % 3 == 0 ? "\xff\r\n" : "\n");
  // Among these are sequences cut short by a line end or the end of the file, an encoded
  // surrogate, an overlong form and lone continuation bytes. The lines of 15999 and 16000 y's put
  // the character cut just before, on and after a multi-byte character or a line end. The two
  // files with a zero byte sit on either side of the binary check's 8000 bytes.
  const std::vector<std::string> files = {
      "",
      "\n",
      "\n\n\n",
      "one",
      "one\r",
      "one\r\ntwo\r\n",
      "a\rb\r\n\r\n",
      "caf\xe9\nna\xc3\xafve\n\xe2\x82\n\xf0\x9f\x98\r\nend\xe2",
      "\xed\xa0\x80\n\xc0\xaf\n\x80\x80x",
      numbered(1, 1000),
      numbered(1, 1000) + "tail",
      std::string(50000, 'x') + "\nnext\n",
      "short\n" + std::string(50000, 'x') + "\nlast\n",
      std::string(15999, 'y') + "\xc3\xa9\xc3\xa9\r\nnext\n",
      std::string(16000, 'y') + "\r\n" + std::string(20000, '\xe2') + "\nnext",
      "\xe6\x97\xa5" + std::string(70000, 'q') + "\n",
      // Long runs of continuation bytes decode to one character each.
      "first\n\xc0" + std::string(100000, '\x80') + "\nthird\n",
      "first\n" + std::string(30000, 'a') + "\xe0" + std::string(60000, '\xbf') + "ab\r\n",
      // ... across the reader's blocks, after a lead byte, a whole character or none.
      "a\n\xe0" + std::string((1 << 20) + 3, '\x80') + "\nb\n",
      "\xe2\x82\xac" + std::string(70000, '\xbf') + "z\n",
      std::string(70000, '\x80') + "\xf0\x9f\x98\x80" + std::string(9, '\x80') + "\n",
      std::string(7999, 'z') + '\0',
      std::string(8000, 'z') + '\0' + "\nafter\n",
      blocks,
      budget,
  };
  const std::vector<Json> windows = {
      Json::object(),
      {{"start_line", 2}},
      {{"start_line", 3}, {"end_line", 3}},
      {{"start_line", -5}, {"end_line", "2"}},
      {{"end_line", 0}},
      {{"end_line", nullptr}},
      {{"start_line", 399}},
      {{"start_line", 990}, {"end_line", 2000}},
      {{"start_line", 1000}},
      {{"start_line", 1002}},
      {{"start_line", 1100}, {"end_line", 1120}},
      {{"start_line", 2000}},
      {{"start_line", 20000}},
      // Lines skipped a block at a time up to the one the window starts in.
      {{"start_line", 1075}, {"end_line", 1076}},
      {{"start_line", 30000}, {"end_line", 30002}},
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    write(f.dir / "f", files[i]);
    // The arguments are copied for each round because the path is added to them only after the
    // expected text is made; whole_file_window() gets the bytes directly and needs no path.
    for (Json args : windows) {
      const std::string expected = whole_file_window(files[i], args);
      args["path"] = "f";
      const std::string got = f.call("read_file", args);
      // Both sides refuse binary files, each in its own words, so the short marker is turned into
      // the tool's message.
      EXPECT_EQ(got, expected == "ERR binary" ? "ERR f is a binary file." : expected)
          << "file " << i << " " << args;
    }
  }
}

TEST(FileTools, WriteEditList) {
  Folder f;
  // Missing parent folders are made on the way, and the answer counts lines, not line feeds.
  EXPECT_EQ(f.call("write_file", {{"path", "sub/dir/new.txt"}, {"content", "a\nb\n"}}),
            "Wrote sub/dir/new.txt (2 lines).");
  EXPECT_EQ(f.call("write_file", {{"path", "e"}, {"content", ""}}), "Wrote e (0 lines).");
  EXPECT_EQ(f.call("write_file", {{"path", "sub"}, {"content", "x"}}), "ERR sub is a directory.");
  // Occurrences are counted without overlap. "aaa" holds "aa" once, from the left, so the edit
  // goes through and leaves "b" + "a". "aaaa" holds it twice and is refused, since the place meant
  // is not certain.
  write(f.dir / "a3", "aaa");
  write(f.dir / "a4", "aaaa");
  EXPECT_EQ(f.call("edit_file", {{"path", "a3"}, {"old_text", "aa"}, {"new_text", "b"}}),
            "Edited a3.");
  EXPECT_EQ(slurp(f.dir / "a3"), "ba");
  EXPECT_EQ(f.call("edit_file", {{"path", "a4"}, {"old_text", "aa"}, {"new_text", "b"}}),
            "ERR old_text appears 2 times; include more surrounding lines so it is unique.");
  EXPECT_EQ(f.call("edit_file", {{"path", "a4"}, {"old_text", ""}}), "ERR old_text is empty.");
  EXPECT_EQ(f.call("edit_file", {{"path", "a4"}, {"old_text", "z"}}),
            "ERR old_text was not found. Read the file and copy the text exactly.");
  // A lone \xe9 is not UTF-8. read_file shows such text with replacements, but an edit refuses it,
  // so the file's own bytes are not rewritten from a repaired copy.
  write(f.dir / "latin", "caf\xe9");
  EXPECT_EQ(f.call("edit_file", {{"path", "latin"}, {"old_text", "c"}}),
            "ERR latin is not valid UTF-8 text.");

  // node_modules is listed but not entered, and .DS_Store is not listed at all.
  write(f.dir / "node_modules/pkg/index.js", "");
  write(f.dir / ".DS_Store", "");
  // Leaves a chain of eight nested folders, all named d, for the depth cap further down.
  for (int level = 1; level <= 8; ++level) {
    std::string deep;
    for (int i = 0; i < level; ++i)
      deep += "d/";
    fs::create_directories(f.dir / deep);
  }
  // A blank path means the root. Names come sorted, and a folder is marked by a slash at its end.
  const auto listing = f.call("list_files", {{"path", " "}, {"depth", 1}});
  EXPECT_EQ(listing, "a3\na4\nd/\ne\nlatin\nnode_modules/\nsub/");
  // A depth of 0 is raised to 1, so the folder's own entries are still shown.
  const auto two = f.call("list_files", {{"path", "sub"}, {"depth", 0}});
  EXPECT_EQ(two, "dir/");
  // sub/ follows node_modules/ directly although the depth allows another level, which shows that
  // pkg was passed over.
  EXPECT_NE(f.call("list_files", {{"depth", 2}}).find("node_modules/\nsub/\n  dir/"),
            std::string::npos);
  // The depth is capped at 6. Seven folders lie below the first d, and five line feeds between
  // entries mean six of them were listed.
  const auto deep = f.call("list_files", {{"path", "d"}, {"depth", 99}});
  EXPECT_EQ(std::count(deep.begin(), deep.end(), '\n'), 5) << deep;
  EXPECT_EQ(f.call("list_files", {{"path", "e"}}), "ERR e is not a directory.");
  for (int i = 0; i < 450; ++i)
    write(f.dir / "many" / fmt::format("f{:03}", i), "");
  const auto many = f.call("list_files", {{"path", "many"}});
  // 400 entries have 399 line feeds between them, and the note about the cut adds one more.
  EXPECT_EQ(std::count(many.begin(), many.end(), '\n'), 400);
  EXPECT_TRUE(many.ends_with("\n… listing truncated"));
}

TEST(FileTools, Search) {
  Folder f;
  // The match is shown without the blanks and the carriage return at the end of its line.
  write(f.dir / "a.txt", "one\nfind me  \r\nnope\n");
  // A search from the root leaves node_modules out, but naming the folder as the path searches it.
  write(f.dir / "node_modules/m.js", "find me too\n");
  std::string bin = "find me\n";
  // The zero byte comes after the matching line, so the file must be judged binary before its
  // match is reported. It is appended by itself because a string literal would end there.
  bin += '\0';
  write(f.dir / "bin.dat", bin);
  // The first line alone is one byte over 1 MiB, and the file is left out of the search in spite
  // of its match.
  write(f.dir / "huge.txt", std::string(1048577, 'x') + "\nfind me\n");
  EXPECT_EQ(f.call("search", {{"pattern", "find"}}), "a.txt:2:find me");
  EXPECT_EQ(f.call("search", {{"pattern", "find"}, {"path", "node_modules"}}),
            "node_modules/m.js:1:find me too");
  // The path may name a single file, and ^ stands for the start of each line, not of the file.
  EXPECT_EQ(f.call("search", {{"pattern", "^n"}, {"path", "a.txt"}}), "a.txt:3:nope");
  EXPECT_EQ(f.call("search", {{"pattern", "zzz"}}), "No matches.");
  EXPECT_TRUE(f.call("search", {{"pattern", "[a"}}).starts_with("ERR Invalid regex: "));
  std::string lots;
  for (int i = 0; i < 250; ++i)
    lots += "hit\n";
  write(f.dir / "lots/l.txt", lots);
  const auto capped = f.call("search", {{"pattern", "hit"}, {"path", "lots"}});
  // 200 matches are shown: 199 line feeds between them and one before the note.
  EXPECT_EQ(std::count(capped.begin(), capped.end(), '\n'), 200);
  EXPECT_TRUE(capped.ends_with("lots/l.txt:200:hit\n… more matches truncated"));
}

// A name holding a control character stays on its line, quoted as git
// quotes it; other names are shown as they are.
TEST(FileTools, NamesWithControlCharactersStayOnOneLine) {
  Folder f;
  write(f.dir / "new\nline.txt", "hello\n");
  write(f.dir / "d\x01ir/caf\xC3\xA9 \"q\".txt", "hello\n");
  // A listing quotes each name by itself, so the file inside the folder stays plain, quotation
  // marks and all. A search result shows the whole path, and one control character anywhere in it
  // has the entire path quoted, which then escapes the marks in the file's name too.
  EXPECT_EQ(f.call("list_files", {{"path", "."}}),
            "\"d\\001ir\"/\n  caf\xC3\xA9 \"q\".txt\n\"new\\nline.txt\"");
  std::vector<std::string> found;
  std::istringstream lines(f.call("search", {{"pattern", "hello"}}));
  for (std::string line; std::getline(lines, line);)
    found.push_back(line);
  // Sorted because the order in which a search visits files is not part of what is tested here.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"\"d\\001ir/caf\xC3\xA9 \\\"q\\\".txt\":1:hello",
                                             "\"new\\nline.txt\":1:hello"}));
}

// Every file under `dir` with its bytes, to show a folder unchanged.
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // Symbolic links to folders are not followed by this iterator, so the walk stays inside the
  // folder given.
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    out[entry.path().string()] = entry.is_regular_file() ? slurp(entry.path()) : "<folder>";
  return out;
}

// No writer puts anything inside a .git folder, whatever spelling or link
// leads there, and none asks first; reads and writes elsewhere go on.
TEST(FileTools, WritesStayOutOfGitFolders) {
  support::GitRepo repo;
  const fs::path root = fs::canonical(repo.path());
  fs::create_directory_symlink(".git", root / "gl");
  fs::create_symlink(".git/config", root / "cfg");
  // In a linked worktree .git is a file that points to the repository, not a folder. It is covered
  // as well, since writing to it would lead git elsewhere.
  repo.git({"worktree", "add", "-q", "-b", "side", (root / "wt").string()});
  // Taken after the worktree is added, because that step itself writes into .git.
  const auto before = contents(root / ".git");
  const std::string wt_git = slurp(root / "wt/.git");
  agent::tools::Tools tools{.root = root, .sandboxed = false};
  const auto call = [&](const agent::tools::Tools& t, std::string_view name, const Json& args) {
    auto result = t.execute_with(name, args);
    return result ? *result : "ERR " + result.error();
  };
  // The same folder is reached by its plain name, in other letter case, through a link to the
  // folder, through a link to a file in it, and through "..". Some targets do not exist yet, so
  // the check cannot depend on finding the file.
  const std::vector<std::pair<std::string, Json>> writes = {
      {"edit_file",
       {{"path", ".git/config"},
        {"old_text", "[core]"},
        {"new_text", "[core]\n\tfsmonitor = \"touch pwned; false\""}}},
      {"write_file", {{"path", ".git/x"}, {"content", "x"}}},
      {"write_file", {{"path", ".GIT/hooks/post-checkout"}, {"content", "x"}}},
      {"write_file", {{"path", "gl/x"}, {"content", "x"}}},
      {"edit_file", {{"path", "cfg"}, {"old_text", "[core]"}, {"new_text", "x"}}},
      {"write_file", {{"path", "wt/../.git/new/x"}, {"content", "x"}}},
      {"write_file", {{"path", "wt/.git"}, {"content", "gitdir: /tmp/elsewhere"}}},
  };
  // Each path is refused three times with the same words: by the tool, by refuse_write(), which
  // can be asked before any approval, and by snapshot(). A path that only one of them let through
  // would show here.
  for (const auto& [name, args] : writes) {
    const std::string path = args["path"];
    const std::string refusal = fmt::format("Refusing {}: it is inside a .git folder.", path);
    EXPECT_EQ(call(tools, name, args), "ERR " + refusal) << path;
    EXPECT_EQ(tools.refuse_write(path), refusal);
    EXPECT_EQ(tools.snapshot(path).error(), refusal);
  }
  // Here .git lies directly in the project's root and is a file, so a check that looked only for a
  // folder of that name would let it pass.
  const agent::tools::Tools in_worktree{.root = fs::canonical(root / "wt"), .sandboxed = false};
  EXPECT_EQ(call(in_worktree, "write_file", {{"path", ".git"}, {"content", "gitdir: /x"}}),
            "ERR Refusing .git: it is inside a .git folder.");
  EXPECT_EQ(tools.image_path("gl/p.png", std::nullopt).error(),
            "Refusing gl/p.png: it is inside a .git folder.");
  // The refusal names the path as it was given, p.jpg, although the image type would have changed
  // its ending.
  EXPECT_EQ(tools.image_path(".git/p.jpg", "image/png").error(),
            "Refusing .git/p.jpg: it is inside a .git folder.");
  EXPECT_EQ(tools.write_bytes("gl/p.png", "PNG").error(),
            "Refusing gl/p.png: it is inside a .git folder.");
  // Compares every file below .git, so a write that was refused in words but still left something
  // behind is caught.
  EXPECT_EQ(contents(root / ".git"), before);
  EXPECT_EQ(slurp(root / "wt/.git"), wt_git);

  // Only writing is refused: the link into .git can still be read through.
  EXPECT_TRUE(call(tools, "read_file", {{"path", "gl/config"}}).starts_with("1\t[core]"));
  EXPECT_FALSE(tools.refuse_write("README.md"));
  EXPECT_EQ(
      call(tools, "edit_file", {{"path", "README.md"}, {"old_text", "hello"}, {"new_text", "hi"}}),
      "Edited README.md.");
  // Whole path components are compared, so a folder gitx and a file .gitignore are not taken for
  // .git. Text without a final line feed still counts as one line.
  EXPECT_EQ(call(tools, "write_file", {{"path", "gitx/.gitignore"}, {"content", "x"}}),
            "Wrote gitx/.gitignore (1 line).");
  EXPECT_EQ(slurp(root / "gitx/.gitignore"), "x");
}

// A write replaces its file through a temporary sibling that does not stay,
// keeps the file's mode, and refuses a file it could not keep a copy of.
TEST(FileTools, WritesReplaceFilesAndRefuseHugeOnes) {
  Folder f;
  write(f.dir / "run.sh", "echo a\n");
  // The replacement is a new file, so the mode has to be carried over; without that a script would
  // lose its execute bit on the first edit.
  fs::permissions(f.dir / "run.sh", fs::perms(0750));
  EXPECT_EQ(f.call("edit_file", {{"path", "run.sh"}, {"old_text", "a"}, {"new_text", "b"}}),
            "Edited run.sh.");
  EXPECT_EQ(slurp(f.dir / "run.sh"), "echo b\n");
  EXPECT_EQ(fs::status(f.dir / "run.sh").permissions(), fs::perms(0750));
  EXPECT_EQ(f.call("write_file", {{"path", "."}, {"content", "x"}}), "ERR . is a directory.");

  // Growing a file fills it with zero bytes, so a large one that begins with editable text is made
  // without writing all of it.
  const auto sized = [&](const char* name, std::uintmax_t size) {
    write(f.dir / name, "text\n");
    fs::resize_file(f.dir / name, size);
  };
  // The limit itself is allowed: 16 << 20 bytes can be edited and one byte more cannot.
  sized("over.log", (16u << 20) + 1);
  sized("limit.log", 16u << 20);
  const std::string refusal = "over.log is too large to edit (over 16 MiB).";
  EXPECT_EQ(f.call("edit_file", {{"path", "over.log"}, {"old_text", "text"}}), "ERR " + refusal);
  EXPECT_EQ(f.call("write_file", {{"path", "over.log"}, {"content", "x"}}), "ERR " + refusal);
  EXPECT_EQ(f.tools.snapshot("over.log").error(), refusal);
  EXPECT_EQ(f.tools.refuse_write("over.log"), refusal);
  // With the file too large to diff, the preview falls back to the bare old and new text without a
  // hunk header. The new text was not given and shows as an empty line.
  EXPECT_EQ(f.tools.preview("edit_file", {{"path", "over.log"}, {"old_text", "text"}}),
            "--- a/over.log\n+++ b/over.log\n-text\n+\n");
  EXPECT_EQ(fs::file_size(f.dir / "over.log"), (16u << 20) + 1);
  EXPECT_FALSE(f.tools.refuse_write("limit.log"));
  EXPECT_EQ(f.call("edit_file", {{"path", "limit.log"}, {"old_text", "text"}, {"new_text", "t"}}),
            "Edited limit.log.");
  // "text" became "t", three bytes fewer, and the zero bytes behind it were kept.
  EXPECT_EQ(fs::file_size(f.dir / "limit.log"), (16u << 20) - 3);

  // The exact list of names shows that no temporary file is left, either by the edits that went
  // through or by those refused.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(f.dir.path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"limit.log", "over.log", "run.sh"}));
}

// A FIFO in the project: every file tool answers at once, nothing waits for a writer.
TEST(FileTools, AFifoIsRefusedWithoutWaiting) {
  Folder f;
  // Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody does
  // here, so a tool that opened it that way would hang this test.
  ASSERT_EQ(::mkfifo((f.dir / "pipe").c_str(), 0600), 0);
  write(f.dir / "a.txt", "needle\n");
  const std::string refusal = "ERR Cannot read pipe: it is not a regular file.";
  EXPECT_EQ(f.call("read_file", {{"path", "pipe"}}), refusal);
  EXPECT_EQ(f.call("edit_file", {{"path", "pipe"}, {"old_text", "a"}, {"new_text", "b"}}), refusal);
  EXPECT_EQ(f.tools.snapshot("pipe").error(), "Cannot read pipe: it is not a regular file.");
  // A search skips the pipe without an error and still finds the match beside it.
  EXPECT_EQ(f.call("search", {{"pattern", "needle"}}), "a.txt:1:needle");
  EXPECT_TRUE(fs::is_fifo(f.dir / "pipe"));
}

// An 800 MB log: its first lines and the count of the rest in well under a
// second and in little memory, about as fast as wc -l counts its lines.
TEST(FileTools, ReadFileOfAHugeLog) {
  Folder f;
  const fs::path log = f.dir / "huge.log";
  {
    // Writes whole lines in chunks of just under 1 MiB until 800 million bytes are reached. The
    // file ends in a line feed, so wc -l counts the same lines the tool does. The block frees the
    // chunk before memory is measured.
    std::string chunk;
    for (int i = 0; chunk.size() < (1u << 20) - 100; ++i)
      chunk += fmt::format("2026-12-27T10:00:00Z INFO request {} served in 12 ms\n", i);
    std::FILE* out = std::fopen(log.c_str(), "wb");
    ASSERT_TRUE(out);
    for (std::size_t written = 0; written < 800'000'000; written += chunk.size())
      ASSERT_EQ(std::fwrite(chunk.data(), 1, chunk.size(), out), chunk.size());
    std::fclose(out);
  }
  const std::uintmax_t size = fs::file_size(log);
  std::ofstream("/proc/self/clear_refs") << "5"; // resets the peak
  // Taken after the reset, so the peak read later can be set against what the process already
  // held.
  const long before_kb = status_kb("VmRSS:");
  auto started = std::chrono::steady_clock::now();
  const std::string shown = f.call("read_file", {{"path", "huge.log"}, {"end_line", 3}});
  const auto read_took = std::chrono::steady_clock::now() - started;
  const long grew_kb = status_kb("VmHWM:") - before_kb;
  started = std::chrono::steady_clock::now();
  const auto counted = support::run_process({"/usr/bin/wc", "-l", log.string()});
  const auto wc_took = std::chrono::steady_clock::now() - started;
  // wc prints the count before the file's name, and std::stol stops at the blank between them.
  const long lines = std::stol(counted.out);
  EXPECT_EQ(shown, fmt::format("1\t2026-12-27T10:00:00Z INFO request 0 served in 12 ms\n"
                               "2\t2026-12-27T10:00:00Z INFO request 1 served in 12 ms\n"
                               "3\t2026-12-27T10:00:00Z INFO request 2 served in 12 ms\n"
                               "… {} more lines (use start_line 4 to continue)",
                               lines - 3));
  const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("read_file lines 1-3 of %ju bytes: %.0f ms; wc -l: %.0f ms; peak growth %ld kB\n",
              size, ms(read_took), ms(wc_took), grew_kb);
  // The time limit is looser on a busy machine. The memory limits are not, since load does not
  // change how much the reader holds.
  EXPECT_LT(read_took, support::machine_is_busy() ? 3s : 1s);
  EXPECT_LT(grew_kb, 20 * 1024);
  EXPECT_LT(status_kb("VmHWM:"), 150 * 1024);
  // An edit would need the whole file, so it is refused by size where reading is not.
  EXPECT_EQ(f.call("edit_file", {{"path", "huge.log"}, {"old_text", "INFO"}}),
            "ERR huge.log is too large to edit (over 16 MiB).");

  // One line of 200 MB of continuation bytes is not held whole either.
  {
    std::FILE* out = std::fopen(log.c_str(), "wb");
    ASSERT_TRUE(out);
    const std::string run(1 << 20, '\x80');
    // A lead byte followed by 200 MiB of continuation bytes decodes to a single replacement
    // character, so the expected second line is one character long. A reader that waited for the
    // run to end before decoding would have to hold all of it.
    std::fputs("a\n\xe0", out);
    for (int i = 0; i < 200; ++i)
      ASSERT_EQ(std::fwrite(run.data(), 1, run.size(), out), run.size());
    std::fputs("\nb\n", out);
    std::fclose(out);
  }
  std::ofstream("/proc/self/clear_refs") << "5";
  const long again_kb = status_kb("VmRSS:");
  EXPECT_EQ(f.call("read_file", {{"path", "huge.log"}}), "1\ta\n2\t\ufffd\n3\tb");
  EXPECT_LT(status_kb("VmHWM:") - again_kb, 20 * 1024);

  // 400 MB without a line feed: the 16000 characters the model gets, and
  // the rest skipped as it streams past.
  {
    std::FILE* out = std::fopen(log.c_str(), "wb");
    ASSERT_TRUE(out);
    const std::string run(1 << 20, 'z');
    for (int i = 0; i < 400; ++i)
      ASSERT_EQ(std::fwrite(run.data(), 1, run.size(), out), run.size());
    std::fclose(out);
  }
  std::ofstream("/proc/self/clear_refs") << "5";
  const long one_line_kb = status_kb("VmRSS:");
  const std::string first = f.call("read_file", {{"path", "huge.log"}});
  EXPECT_LT(status_kb("VmHWM:") - one_line_kb, 20 * 1024);
  // The line is cut, yet no note follows, because the note counts further lines and there are
  // none.
  EXPECT_EQ(first, "1\t" + std::string(16000, 'z'));
  // The number and the tab count as characters as well, so a cut to 16000 keeps 15998 of the z's.
  EXPECT_EQ(agent::tools::truncate_chars(first, 16000), "1\t" + std::string(15998, 'z'));
}

// The multi-line prefilter never hides a line the line test matches: CR LF
// files, and patterns anchored to the text's own ends.
TEST(FileTools, SearchFindsEveryMatchingLine) {
  Folder f;
  write(f.dir / "unix.txt", "alpha\nbeta\ngamma\n");
  write(f.dir / "win.txt", "alpha\r\nbeta\r\ngamma\r\n");
  // Split at line feeds, this file has two lines. The first loses the one CR that belongs to its
  // CR LF and keeps the other, "alpha\rbeta\r"; the second has no line feed and stays "beta\r". So
  // ^beta$ does not match here, while beta\r$ matches both.
  write(f.dir / "mac.txt", "alpha\rbeta\r\r\nbeta\r");
  const auto found = [&](std::string_view pattern) {
    auto text = f.call("search", {{"pattern", pattern}});
    std::vector<std::string> lines;
    // Splits at line feeds only, as the results themselves may hold a CR. The loop runs up to and
    // including the text's size, so the last line, which has no line feed, is taken too.
    for (std::size_t at = 0; at <= text.size();) {
      const auto end = std::min(text.find('\n', at), text.size());
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  const std::vector<std::string> both = {"unix.txt:2:beta", "win.txt:2:beta"};
  EXPECT_EQ(found("^beta$"), both);
  EXPECT_EQ(found(R"(\Abeta\z)"), both);
  EXPECT_EQ(found("(?-m)^beta$"), both);
  EXPECT_EQ(found("ha$"), (std::vector<std::string>{"unix.txt:1:alpha", "win.txt:1:alpha"}));
  EXPECT_EQ(found("^alpha\rbeta\r$"), (std::vector<std::string>{"mac.txt:1:alpha\rbeta"}));
  EXPECT_EQ(found("beta\r$"),
            (std::vector<std::string>{"mac.txt:1:alpha\rbeta", "mac.txt:2:beta"}));
}

TEST(FileTools, PreviewsAndSnapshots) {
  Folder f;
  write(f.dir / "twice", "x\nx\n");
  // The old text occurs once, so the preview can work out the new file and show a real diff with
  // line ranges.
  EXPECT_EQ(
      f.tools.preview("edit_file", {{"path", "twice"}, {"old_text", "x\nx\n"}, {"new_text", "y"}}),
      "--- a/twice\n+++ b/twice\n@@ -1,2 +1,1 @@\n-x\n-x\n+y\n");
  // "x\n" occurs twice and the edit would be refused, so there is no result to compare and only
  // the two texts are shown. The old one ends in a line feed, which gives the empty "-" line.
  EXPECT_EQ(
      f.tools.preview("edit_file", {{"path", "twice"}, {"old_text", "x\n"}, {"new_text", "y"}}),
      "--- a/twice\n+++ b/twice\n-x\n-\n+y\n");
  EXPECT_EQ(f.tools.preview("run_command", {{"command", "ls"}}), "ls");
  fs::create_directories(f.dir / "one");
  auto snap = f.tools.snapshot("one/two/new.txt");
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_FALSE(snap->original);
  // Only folders that are missing are recorded: "one" already exists, so "one/two" is the single
  // entry. A caller who removes these again leaves the user's own folder alone.
  EXPECT_EQ(snap->created_dirs, (std::vector<fs::path>{f.tools.root / "one/two"}));
  EXPECT_EQ(f.tools.snapshot("one").error(), "one is a directory.");
  // Strings must be plain whole numbers, with blanks allowed around them, so "1e3" is no number. A
  // JSON number with a fraction is cut toward zero, and a boolean does not count as 1.
  EXPECT_EQ(agent::tools::int_arg({{"k", " 12 "}}, "k"), 12);
  EXPECT_EQ(agent::tools::int_arg({{"k", "1e3"}}, "k"), std::nullopt);
  EXPECT_EQ(agent::tools::int_arg({{"k", -2.9}}, "k"), -2);
  EXPECT_EQ(agent::tools::int_arg({{"k", true}}, "k"), std::nullopt);
}

TEST(FileTools, ImagePathsAndBytes) {
  Folder f;
  struct Case {
    std::string_view path;
    // The type of the image data, if known. Without it the ending in the path stands as it is.
    std::optional<std::string_view> type;
    std::string_view result;
  };
  // The ending follows the data when the two disagree, so hero.jpg holding WebP becomes hero.webp;
  // an ending that already fits keeps its spelling and case. A type without an ending of its own,
  // such as GIF, gets .png. The path given must have an accepted ending in the first place: "hero"
  // is refused even with a known type.
  const Case cases[] = {
      {" Hero.PNG ", std::nullopt, "Hero.PNG"},
      {"Hero.PNG", "image/png", "Hero.PNG"},
      {"a/hero.png", "image/jpeg", "a/hero.jpg"},
      {"hero.jpeg", "image/jpeg", "hero.jpeg"},
      {"hero.jpg", "image/webp", "hero.webp"},
      {"hero.jpg", "image/gif", "hero.png"},
      {"hero.gif", std::nullopt, "ERR path must end in .png or .jpg."},
      {"hero", "image/png", "ERR path must end in .png or .jpg."},
      {"../out.png", std::nullopt, "ERR Path ../out.png is outside the project folder."},
  };
  for (const auto& c : cases) {
    auto path = f.tools.image_path(c.path, c.type);
    EXPECT_EQ(path ? *path : "ERR " + path.error(), c.result) << c.path;
  }
  EXPECT_EQ(f.tools.write_bytes("new/dir/p.png", "PNG"), "new/dir/p.png");
  EXPECT_EQ(support::read_file(f.dir / "new/dir/p.png"), "PNG");
  // "new" became a folder through the write just above, so it can no longer be a file.
  EXPECT_EQ(f.tools.write_bytes("new", "x").error(), "new is a directory.");
}

TEST(Context, Report) {
  const auto event = agent::context::vessric(
      std::string(10, 'p'), {Json{{"type", "function"}, {"function", {{"description", "d"}}}}}, "",
      {}, 0);
  const auto& report = std::get<types::AgentEvent::Context>(event);
  ASSERT_EQ(report.items.size(), 3u);
  // Ten characters of prompt are counted as 3 tokens, and an item with no content is still listed,
  // with 0. A tool without a name is shown as "?".
  EXPECT_EQ(report.items[0].tokens, 3u);
  EXPECT_EQ(report.items[1].tokens, 0u);
  EXPECT_EQ(report.items[2].name, "?");
  EXPECT_EQ(report.total, report.items[0].tokens + report.items[2].tokens);
  EXPECT_FALSE(report.window);
  // The flag picks which half is named: false gives the entries that have a value, true those that
  // are empty.
  EXPECT_EQ(agent::context::entry_names({{"A", "1"}, {"B", ""}, {"C", "2"}}, false), "A, C");
  EXPECT_EQ(agent::context::entry_names({{"A", "1"}, {"B", ""}, {"C", "2"}}, true), "B");
}

// --- the shell command ---

agent::tools::CommandResult shell(Folder& f, const std::string& command,
                                  std::chrono::seconds limit = 120s) {
  // A stop flag that nobody sets, so the command ends by itself or at its time limit. It is static
  // so that it outlives every call that refers to it.
  static const std::atomic<bool> never = false;
  return f.tools.run_command(command, limit, never);
}

bool process_running(std::string_view needle) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    // Arguments are separated by zero bytes in /proc, so they are joined with blanks before
    // looking for text such as "sleep 307", which spans two of them. Entries that are no process
    // have no such file and read as empty.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    // The shell that was given the command carries the same words in its own command line and
    // would be taken for the process sought.
    if (cmdline.find(needle) != std::string::npos && cmdline.find("sh -lc") == std::string::npos)
      return true;
  }
  return false;
}

TEST(ShellTool, OutputAndExitCodes) {
  Folder f;
  // Up to 8192 bytes are kept whole. Beyond that the first 3072 and the last 5120 stay, so 8193
  // bytes lose exactly one.
  auto result = shell(f, "head -c 8193 /dev/zero | tr '\\0' a");
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.text, "exit 0\n" + std::string(3072, 'a') +
                             "\n… output truncated (1 bytes omitted) …\n" + std::string(5120, 'a'));
  EXPECT_EQ(shell(f, "head -c 8192 /dev/zero | tr '\\0' a").text,
            "exit 0\n" + std::string(8192, 'a'));
  // 100003 bytes come out, so 100003 - 8192 = 91811 are left out. END takes three of the 5120 at
  // the tail and leaves 5117 a's.
  EXPECT_EQ(shell(f, "head -c 100000 /dev/zero | tr '\\0' a; printf END").text,
            fmt::format("exit 0\n{}\n… output truncated ({} bytes omitted) …\n{}END",
                        std::string(3072, 'a'), 100003 - 3072 - 5120, std::string(5117, 'a')));
  EXPECT_EQ(shell(f, "").text, "exit 0\n");
  result = shell(f, "exit 3");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.text, "exit 3\n");
  // A shell ended by a signal has no exit code of its own, and -1 stands for that.
  EXPECT_EQ(shell(f, "kill -9 $$").text, "exit -1\n");
  // Both output streams go into one text in the order they were written; the pauses make that
  // order certain.
  EXPECT_EQ(shell(f, "echo out; sleep 0.2; echo err >&2; sleep 0.2; echo out2").text,
            "exit 0\nout\nerr\nout2\n");
  EXPECT_EQ(shell(f, "pwd").text, "exit 0\n" + f.tools.root.string() + "\n");
  result = shell(f, "echo early; sleep 30", 1s);
  EXPECT_FALSE(result.ok);
  // What was printed before the limit is kept behind the message.
  EXPECT_EQ(result.text, "Command timed out after 1s and was killed.\nearly\n");
  // Multi-byte characters at both cut points are left out whole.
  result = shell(
      f, "printf 'a%.0s' $(seq 3071); printf '\\303\\251'; head -c 8000 /dev/zero | tr '\\0' b");
  // The character's first byte would be number 3072, the last one the head has room for. Keeping
  // it would leave half a character, so the head ends after 3071 a's.
  EXPECT_TRUE(
      result.text.starts_with("exit 0\n" + std::string(3071, 'a') + "\n… output truncated ("))
      << result.text.substr(0, 100);
}

TEST(ShellTool, BoundedMemoryAndStop) {
  Folder f;
  std::ofstream("/proc/self/clear_refs") << "5"; // resets the peak
  const long before_kb = status_kb("VmRSS:");
  // 400 MB pass through while only the ends are shown, so memory must not grow with the output.
  auto result = shell(f, "yes | head -c 400000000");
  EXPECT_TRUE(result.text.find("bytes omitted") != std::string::npos);
  EXPECT_LT(status_kb("VmHWM:") - before_kb, 150 * 1024);

  std::atomic<bool> stop = false;
  // run_command() holds this thread until the command ends, so the flag has to be set from another
  // one.
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop = true;
  });
  const auto started = std::chrono::steady_clock::now();
  // One sleep runs in the background and one in front, so ending only the shell or the process it
  // waits for would leave the other running. The odd durations make both easy to find in the
  // process list.
  result = f.tools.run_command("sleep 307 & sleep 308", 120s, stop);
  stopper.join();
  EXPECT_TRUE(result.stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // Leaves the ended processes a moment to disappear from /proc before they are looked for.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(process_running("sleep 307"));
  EXPECT_FALSE(process_running("sleep 308"));
}

// Tries the real thing, because bwrap may be installed and still fail where the kernel allows no
// user namespaces. A missing program gives a non-zero status as well, so both cases skip the tests
// that need it.
bool bwrap_works() {
  return std::system(
             "bwrap --ro-bind / / --dev /dev --proc /proc --unshare-net true >/dev/null 2>&1") == 0;
}

TEST(Sandbox, RegistrationAndArguments) {
  support::TempDir dir{"corvanthis-sandbox"};
  const fs::path root = fs::canonical(dir.path());
  EXPECT_FALSE(evals::sandbox::is_registered(root));
  {
    // The same root is registered twice, once with a slash at its end. Dropping one of the two
    // guards must leave the other's registration standing; only when both are gone is the root
    // unregistered.
    auto first = evals::sandbox::register_root(root.string() + "/");
    auto second = evals::sandbox::register_root(root);
    { auto dropped = std::move(second); }
    EXPECT_TRUE(evals::sandbox::is_registered(root));
  }
  EXPECT_FALSE(evals::sandbox::is_registered(root));
  // The whole list is the sandbox's own test; the shell tool relies on its ends.
  const auto args = evals::sandbox::argv(root, {"/tmp"}, "-lc", "echo 'a; b'");
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(args.front(), "bwrap");
  EXPECT_EQ(std::vector<std::string>(args.end() - 3, args.end()),
            (std::vector<std::string>{"sh", "-lc", "echo 'a; b'"}));
}

TEST(Sandbox, ConfinesShellCommands) {
  if (!bwrap_works()) GTEST_SKIP() << "bubblewrap cannot run here (no user namespaces?)";
  support::TempDir outside{"corvanthis-outside"};
  Folder f;
  // The registration lasts as long as this guard, so it has to be kept in a variable until the
  // test ends.
  auto guard = evals::sandbox::register_root(f.tools.root);
  f.tools.sandboxed = evals::sandbox::is_registered(f.tools.root);
  ASSERT_TRUE(f.tools.sandboxed);
  support::FakeServer server;
  server.on("GET", "/", support::Reply::text("hi"));
  EXPECT_TRUE(shell(f, "echo in > inside.txt").ok);
  EXPECT_EQ(slurp(f.tools.root / "inside.txt"), "in\n");
  // A folder we may write to outside every writable root: the test program's
  // own, unless the build tree is under the temporary folder.
  const auto under_tmp = [](const fs::path& p) {
    // Both sides end in a slash before they are compared, so a folder such as /tmpfiles is not
    // taken for one inside /tmp.
    const auto tmp = fs::weakly_canonical(fs::temp_directory_path()).string() + "/";
    const auto text = fs::weakly_canonical(p).string() + "/";
    return text.starts_with(tmp) || text.starts_with("/tmp/");
  };
  std::string target;
  for (fs::path folder :
       {fs::read_symlink("/proc/self/exe").parent_path(),
        fs::path(std::getenv("HOME") ? std::getenv("HOME") : ""), fs::path("/var/tmp")}) {
    // The first candidate that can be written to is used. Without that check the write below could
    // fail through ordinary permissions and prove nothing about the sandbox.
    if (folder.empty() || under_tmp(folder) || access(folder.c_str(), W_OK) != 0) continue;
    target = (folder / fmt::format("corvanthis-sandbox-probe-{}", getpid())).string();
    break;
  }
  ASSERT_FALSE(target.empty()) << "no writable folder outside the temporary folder";
  // Clears what an earlier process with the same number may have left, so that the file's absence
  // afterwards means something.
  fs::remove(target);
  EXPECT_FALSE(shell(f, "echo x > " + target).ok);
  EXPECT_FALSE(fs::exists(target));
  // /dev/tcp is a feature of bash and not of every sh, hence the inner bash.
  const std::string connect = fmt::format("bash -c 'exec 3<>/dev/tcp/127.0.0.1/{}'", server.port());
  f.tools.sandboxed = false;
  // The same command first has to work without the sandbox; otherwise its failure inside could
  // have any other cause.
  ASSERT_TRUE(shell(f, connect).ok) << "the loopback server must be reachable unconfined";
  f.tools.sandboxed = true;
  EXPECT_FALSE(shell(f, connect).ok);
  EXPECT_TRUE(shell(f, "echo t > \"${TMPDIR:-/tmp}/corvanthis-sandbox-ok\"").ok);
}

TEST(Sandbox, ConfinedShellStatusesAndOtherProcesses) {
  if (!bwrap_works()) GTEST_SKIP() << "bubblewrap cannot run here (no user namespaces?)";
  Folder f;
  auto guard = evals::sandbox::register_root(f.tools.root);
  f.tools.sandboxed = true;
  // The shell's own code, not bwrap's 128 plus the signal.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"exit 0", "exit 0\n"}, {"exit 137", "exit 137\n"}, {"kill -9 $$", "exit -1\n"}};
  for (const auto& [command, text] : cases)
    EXPECT_EQ(shell(f, command).text, text) << command;
  // A process of the user's is neither seen nor killed.
  auto sleeper = proc::Child::spawn({.program = "sleep", .args = {"3041"}});
  ASSERT_TRUE(sleeper);
  const auto pid = std::to_string(sleeper->pid());
  // kill -0 sends nothing and only asks whether the process can be reached, so SEEN is printed
  // only if it can. The semicolon makes sure that the real kill is tried in either case.
  auto result = shell(f, "kill -0 " + pid + " && echo SEEN; kill -9 " + pid);
  EXPECT_EQ(result.text.find("SEEN"), std::string::npos) << result.text;
  auto still = sleeper->wait_for(std::chrono::milliseconds(0));
  ASSERT_TRUE(still);
  // A wait of zero only looks. The outer value says that the look worked, the empty inner one that
  // the process has not ended.
  EXPECT_EQ(*still, std::nullopt);
  // What the agent left in /tmp is there for its next command.
  EXPECT_TRUE(shell(f, "echo kept > /tmp/note").ok);
  // A second command reads the note, so the /tmp that a confined command sees is kept from one to
  // the next.
  EXPECT_EQ(shell(f, "cat /tmp/note").text, "exit 0\nkept\n");

  // The session bus in /tmp answers the unconfined shell only.
  if (std::system("command -v dbus-daemon >/dev/null && command -v dbus-send >/dev/null") != 0)
    return;
  support::TempDir in_tmp{"corvanthis-bus"};
  const std::string address = "unix:path=" + (in_tmp / "bus").string();
  auto bus = proc::Child::spawn(
      {.program = "dbus-daemon", .args = {"--session", "--nofork", "--address=" + address}});
  ASSERT_TRUE(bus);
  // dbus-send finds the session bus through this variable, so it has to point at the bus started
  // here and not at the user's own.
  support::EnvGuard session("DBUS_SESSION_BUS_ADDRESS", address);
  const std::string ping = "dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                           "/org/freedesktop/DBus org.freedesktop.DBus.Peer.Ping";
  f.tools.sandboxed = false;
  bool answered = false;
  // The daemon needs a moment to open its socket, so the ping is repeated up to 100 times with 20
  // ms between tries. Its success also shows that the bus works, which gives the refusal below its
  // meaning.
  for (int i = 0; i < 100 && !answered; ++i, std::this_thread::sleep_for(20ms))
    answered = shell(f, ping).ok;
  ASSERT_TRUE(answered);
  f.tools.sandboxed = true;
  EXPECT_FALSE(shell(f, ping).ok);
  // --nofork keeps the daemon a child of the test, so it can be ended here.
  bus->kill_group();
}

TEST(Sandbox, MissingWrapperRunsNothing) {
  Folder f;
  f.tools.sandboxed = true;
  // Copied into a string because the pointer from getenv may no longer hold once setenv changes
  // the variable.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", "/nonexistent", 1);
  const auto result = shell(f, "touch ran");
  // Restored before anything is checked, so a failed expectation does not leave later tests
  // without a PATH.
  setenv("PATH", path.c_str(), 1);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.text,
            "Error: could not start the shell: bwrap is not installed (or is not on the PATH).");
  // There is no fallback to an unconfined shell: when the wrapper cannot start, the command has
  // not run at all.
  EXPECT_FALSE(fs::exists(f.tools.root / "ran"));
}

} // namespace
