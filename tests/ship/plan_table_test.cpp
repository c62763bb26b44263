// Plans of awkward trees, compared byte for byte with the plans recorded in
// fixtures/plans.txt before the derivation was reworked for speed. Commits
// carry fixed dates, so HEAD and every id are the same on each run; the
// repository's folder is written as @ROOT@ and the hash, which covers it, as
// @HASH@ (the hash is checked against the plan's compact form instead).
// CORVANTHIS_RECORD_PLANS=1 writes the file afresh.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include <sys/stat.h>

#include <fmt/format.h>

#include "ship/derive.h"
#include "ship/inspect.h"
#include "ship/plan.h"
#include "ship/store.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using support::GitRepo;

// The path is absolute, from the source folder set at build time, so the test finds the file from
// any working folder and a recording lands in the source tree.
const fs::path kRecorded = fs::path(CORVANTHIS_SOURCE_DIR) / "tests/ship/fixtures/plans.txt";

// An ask names just what differs from these defaults: {.files = {"a"}, .action = "push"} still
// asks for branch zq/table.
struct Ask {
  std::vector<std::string> files;
  std::string action = "commit";
  std::string branch = "zq/table";
};

// Setup runs once per case, then the asks run in order on that one repository. The name and the
// ask's position make the key in the recorded file, so renaming a case or inserting an ask before
// others calls for a new recording.
struct Case {
  std::string name;
  bool commit = true; // GitRepo's first commit
  std::function<void(const GitRepo&)> setup;
  std::vector<Ask> asks;
};

// The target is stored as given and need not exist; a relative one is resolved from the link's own
// folder.
void link(const GitRepo& r, const char* target, const char* name) {
  fs::create_symlink(target, r / name);
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would be found at every position and
// the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The plan's hash as the compact form of the plan's JSON value gives it.
std::string reference_hash(ship::core::Plan plan) {
  // A hash cannot cover itself, and the summary is left out of it too. The plan is a copy, so the
  // caller's keeps both.
  plan.summary.clear();
  plan.hash.clear();
  return ship::core::sha(types::dump(ship::core::to_json(plan)));
}

std::vector<Case> cases() {
  std::vector<Case> out;
  // Names that Linux allows but that can go wrong on the way through git: spaces at the ends,
  // quotes and control characters that need escaping, leading dashes that look like options, and
  // :(top)x and *.md, which git would read as patterns unless told to take them literally.
  const std::vector<std::string> odd = {" lead",
                                        "trail ",
                                        "sp ace.txt",
                                        "q\"uote",
                                        "\"starts quoted",
                                        "it's",
                                        "new\nline",
                                        "cr\r",
                                        "t\tab",
                                        "back\\slash",
                                        "-rf",
                                        "--all",
                                        ":(top)x",
                                        "*.md",
                                        "caf\xC3\xA9",
                                        "e\xCC\x81",
                                        "u\x01nit",
                                        "\xE2\x80\xA8sep",
                                        "sub dir/x y",
                                        "deep/a/b/c"};
  // The names are captured by value because setup runs after cases() has returned. The third ask
  // spells the bad name with U+FFFD for each bad byte, as a lossy conversion would show it; the
  // fourth names one file twice and uses a double slash.
  out.push_back({.name = "odd names",
                 .setup =
                     [odd](const GitRepo& r) {
                       for (const auto& name : odd)
                         r.write(name, name + "\n");
                       // Not UTF-8: listed by git, refused by either name.
                       r.write("bad\xFF\xFE.txt", "bad\n");
                     },
                 .asks = {{.files = odd},
                          {.files = {"bad\xFF\xFE.txt"}},
                          {.files = {"bad\xEF\xBF\xBD\xEF\xBF\xBD.txt"}},
                          {.files = {"./sp ace.txt", "sp ace.txt", "sub dir//x y"}}}});
  // One link is tracked and changes its target after the commit; the others are new and lead to a
  // file, a folder, nothing, and a target that is not UTF-8. The second ask reaches a file through
  // the link to its folder.
  out.push_back(
      {.name = "links",
       .setup =
           [](const GitRepo& r) {
             r.write("target.txt", "t\n");
             r.write("folder/in.txt", "in\n");
             r.write("tracked-link-target", "x\n");
             link(r, "README.md", "tracked-link");
             r.commit("links");
             // Creating a link fails where something already stands, so the old one goes first.
             fs::remove(r / "tracked-link");
             link(r, "target.txt", "tracked-link");
             link(r, "target.txt", "to-file");
             link(r, "folder", "to-folder");
             link(r, "nowhere", "dangling");
             link(r, "caf\xC3\xA9 \xFF", "odd-target");
           },
       .asks = {{.files = {"tracked-link", "to-file", "to-folder", "dangling", "odd-target"}},
                {.files = {"to-folder/in.txt"}}}});
  // Here x turns from file to folder, d from folder to file, and y goes there and back. The asks
  // name both sides of a change, such as x and x/inner, of which just one can exist on disk.
  out.push_back({.name = "file to folder and back",
                 .setup =
                     [](const GitRepo& r) {
                       // y became a folder, was committed, and is a file again.
                       r.write("y", "y\n");
                       r.commit("y");
                       fs::remove(r / "y");
                       r.write("y/z", "z\n");
                       r.write("x", "x\n");
                       r.write("d/f", "f\n");
                       r.commit("shapes");
                       // y and d hold files, so they need remove_all; fs::remove fails on a folder
                       // that is not empty.
                       fs::remove_all(r / "y");
                       r.write("y", "y again\n");
                       fs::remove(r / "x");
                       r.write("x/inner", "inner\n");
                       fs::remove_all(r / "d");
                       r.write("d", "d\n");
                     },
                 .asks = {{.files = {"x", "x/inner"}},
                          {.files = {"d", "d/f"}},
                          {.files = {"y", "y/z"}},
                          {.files = {"x/inner", "d", "y"}}}});
  // The asks name the gitlink itself, a path below it and the folder above it, then a file in a
  // nested folder with its own .git, and that folder. The last ask shows a plain file planned
  // beside them.
  out.push_back(
      {.name = "gitlinks",
       .setup =
           [](const GitRepo& r) {
             // Cuts off the newline after the 40 hex digits, which would otherwise end up inside
             // the --cacheinfo argument.
             const std::string head = r.git({"rev-parse", "HEAD"}).substr(0, 40);
             // Mode 160000 marks an index entry as a commit of another repository. Written
             // straight to the index, it needs no folder mod/sub on disk.
             r.git({"update-index", "--add", "--cacheinfo", "160000," + head + ",mod/sub"});
             r.git({"commit", "-q", "-m", "gitlink"});
             // A .git folder with nothing but HEAD in it: it lacks the objects and refs of a full
             // repository.
             r.write("nested/.git/HEAD", "ref: refs/heads/main\n");
             r.write("nested/file", "n\n");
             r.write("plain.txt", "p\n");
           },
       .asks = {{.files = {"plain.txt", "mod/sub"}},
                {.files = {"plain.txt", "mod/sub/inner"}},
                {.files = {"mod"}},
                {.files = {"nested/file"}},
                {.files = {"nested"}},
                {.files = {"plain.txt"}}}});
  // Five committed files are each changed in another way, so that HEAD, the index and the working
  // tree disagree differently for each.
  out.push_back({.name = "tracked changes",
                 .setup =
                     [](const GitRepo& r) {
                       for (const char* name : {"a", "b", "c", "d", "e"})
                         r.write(name, std::string(name) + "\n");
                       r.commit("five");
                       // Deleted on disk only; the index still lists it.
                       fs::remove(r / "a");
                       r.git({"mv", "b", "b2"});
                       ::chmod((r / "c").c_str(), 0755);
                       // Leaves three versions of d: "d" in HEAD, "d staged" in the index and "d
                       // staged and changed" on disk.
                       r.write("d", "d staged\n");
                       r.git({"add", "d"});
                       r.write("d", "d staged and changed\n");
                       // With --cached the file stays on disk, so e is in HEAD, gone from the
                       // index and untracked.
                       r.git({"rm", "-q", "--cached", "e"});
                     },
                 .asks = {{.files = {"a", "b", "b2", "c", "d", "e"}},
                          {.files = {"c", "d"}},
                          {.files = {"a", "README.md"}},
                          {.files = {"a"}, .action = "push"}}});
  // The first ask pushes the branch that is checked out, the second names another one on top of
  // the same commits.
  out.push_back({.name = "earlier commits",
                 .setup =
                     [](const GitRepo& r) {
                       // The remote is configured but not fetched from, so there are no
                       // remote-tracking branches.
                       r.git({"remote", "add", "origin", "https://github.com/owner/repo.git"});
                       r.git({"checkout", "-q", "-b", "work"});
                       // Each round changes w.txt, since git refuses a commit without changes.
                       // Both lines of the message belong to its subject, which runs to the first
                       // blank line, so the subject holds quotes, a tab and a line break.
                       for (int i = 0; i < 7; ++i) {
                         r.write("w.txt", fmt::format("{}\n", i));
                         r.commit(fmt::format("step \"{}\"\tof\nseven", i));
                       }
                       r.write("new.txt", "new\n");
                     },
                 .asks = {{.files = {"new.txt"}, .action = "push", .branch = "work"},
                          {.files = {"new.txt"}, .action = "push", .branch = "zq/other"}}});
  out.push_back({.name = "conflict",
                 .setup =
                     [](const GitRepo& r) {
                       r.write("c.txt", "1\n");
                       r.commit("c");
                       r.git({"checkout", "-q", "-b", "other"});
                       // Both branches change the same line, 1 to 2 here and 1 to 3 on main, so
                       // the merge stops with c.txt unmerged. The merge exits with an error, hence
                       // git_result and the dropped result.
                       r.write("c.txt", "2\n");
                       r.commit("other c");
                       r.git({"checkout", "-q", "main"});
                       r.write("c.txt", "3\n");
                       r.commit("main c");
                       (void)r.git_result({"merge", "-q", "other"});
                       r.write("new.txt", "n\n");
                     },
                 .asks = {{.files = {"new.txt"}}}});
  // Without the first commit, HEAD names a branch that has no commit yet.
  out.push_back({.name = "empty repository",
                 .commit = false,
                 .setup = [](const GitRepo& r) { r.write("a.txt", "a\n"); },
                 .asks = {{.files = {"a.txt"}}}});
  // Each path is about 110 bytes, so the list comes to over 4 MB, more than Linux by default lets
  // a command take as arguments.
  out.push_back({.name = "40,000 new files",
                 .setup =
                     [](const GitRepo& r) {
                       const std::string folder(100, 'd');
                       for (int i = 0; i < 40'000; ++i)
                         r.write(fmt::format("{}/f {}.txt", folder, i), fmt::format("{}\n", i));
                     },
                 .asks = {{.files = [] {
                   std::vector<std::string> files;
                   // Must spell the names just as setup does, or the ask would name files that do
                   // not exist.
                   for (int i = 0; i < 40'000; ++i)
                     files.push_back(fmt::format("{}/f {}.txt", std::string(100, 'd'), i));
                   return files;
                 }()}}});
  return out;
}

// Splits at the first tab, so a key must not hold one. A file that cannot be opened gives an empty
// map, which recording tolerates and comparing reports as a missing key.
std::map<std::string, std::string> read_recorded() {
  std::map<std::string, std::string> out;
  std::ifstream in(kRecorded);
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos) out[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return out;
}

TEST(PlanTable, PlansOfAwkwardTreesAreAsRecorded) {
  // Set before the first repository is made, because both dates go into the id of every commit,
  // the first included.
  support::EnvGuard author("GIT_AUTHOR_DATE", "2026-01-02T03:04:05Z");
  support::EnvGuard committer("GIT_COMMITTER_DATE", "2026-01-02T03:04:05Z");
  // Being set is enough: even an empty value or 0 turns recording on.
  const bool record = std::getenv("CORVANTHIS_RECORD_PLANS") != nullptr;
  const auto recorded = read_recorded();
  std::string written;
  support::TempDir dir;
  auto connection = store::sqlite::Connection::open(dir / "db.sqlite");
  ASSERT_TRUE(connection);
  // The tables are made while the connection is still held here; the next line moves it into the
  // Db that all cases share.
  ASSERT_TRUE(ship::store::ensure(*connection));
  ::store::Db db(std::move(*connection));
  for (const auto& c : cases()) {
    GitRepo repo(c.commit);
    c.setup(repo);
    for (std::size_t i = 0; i < c.asks.size(); ++i) {
      // Counted from 1: "links 2" is the ask for to-folder/in.txt.
      const std::string key = fmt::format("{} {}", c.name, i + 1);
      SCOPED_TRACE(key);
      ship::core::Req req;
      req.project_path = repo.path().string();
      req.files = c.asks[i].files;
      req.branch = c.asks[i].branch;
      req.message = "Table";
      req.action = c.asks[i].action;
      auto plan = ship::core::derive({}, db, req);
      std::string line;
      if (plan) {
        const std::string text = ship::core::write(*plan);
        EXPECT_EQ(text, types::dump(ship::core::to_json(*plan)));
        EXPECT_EQ(plan->hash, reference_hash(*plan));
        // The folder is a new temporary one on each run, so its path is replaced wherever the text
        // holds it.
        line = replace_all(replace_all(text, plan->hash, "@HASH@"), repo.path().string(), "@ROOT@");
      } else {
        // Refusals are recorded as well. Their text gets no placeholders, so a message that held
        // the temporary path would differ on each run.
        line = types::dump(types::Json{{"error", plan.error()}});
      }
      // The digest is taken after the placeholders are in; otherwise it would change with the
      // folder. It keeps long plans to one short line in the file.
      if (line.size() > 4096) line = "sha256 " + ship::core::sha(line);
      written += fmt::format("{}\t{}\n", key, line);
      if (!record) {
        const auto found = recorded.find(key);
        // Has to end the test, as the next line reads through the iterator.
        ASSERT_NE(found, recorded.end());
        EXPECT_EQ(line, found->second);
      }
    }
  }
  if (record) {
    // Opened once all cases are through, so a run that ends early leaves the old file whole.
    // Everything is written anew, and lines of cases that no longer exist disappear.
    std::ofstream out(kRecorded, std::ios::trunc);
    out << written;
  }
}

} // namespace
