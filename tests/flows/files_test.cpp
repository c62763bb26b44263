/*
 * Checks how flow names become file names and how flows and templates are written, read back and
 * listed on disk. A name goes through safe_name, or through the earlier rule for older files, and
 * write_atomic stores a text under a path. read_flow and list_user_templates drop wires that lead
 * nowhere as they load. save_conflict and save_stem join both naming rules, so a flow opened from
 * an old file can go back into it. The tests that touch the disk each use a temporary folder of
 * their own, and error texts are compared with that folder's path in them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <sys/stat.h>

#include "flows/files.h"
#include "support/temp_dir.h"

namespace flows::files {
namespace {

// Spaces in a row shrink to one, while a slash, a dot or a tab is dropped without leaving a space:
// "My  Flow / Q2.1" becomes "My Flow Q21". The cut comes before the last trim: 79 letters and "
// bc" are cut to 80 characters, which leaves a space at the end, and that goes too. A name with
// nothing left, such as "!!!", gives the fallback.
TEST(SafeName, KeepsWordsOfEveryScriptUpTo80Characters) {
  struct Case {
    std::string name, fallback, safe;
  } cases[] = {
      {"My  Flow / Q2.1", "flow", "My Flow Q21"},
      {"Ünïcode", "flow", "Ünïcode"},
      {"日本語", "flow", "日本語"},
      {"中文", "flow", "中文"},
      {"Übung/Ω", "flow", "ÜbungΩ"},
      {"U\u0308bung", "flow", "Übung"},          // composed
      {"x\u200By \U0001F600 ٣", "flow", "xy ٣"}, // no format characters or symbols
      {"a\xFF\xFE"
       "b",
       "flow", "ab"},
      {std::string(100, 'a'), "flow", std::string(80, 'a')},
      {std::string(79, 'a') + " bc", "flow", std::string(79, 'a')},
      {[] {
         std::string text;
         // The character takes three bytes in UTF-8, so 90 of them are 270 bytes. The byte limit
         // bites before the 80 characters do: 66 make 198 bytes, and a 67th would make 201.
         for (int i = 0; i < 90; ++i)
           text += "語";
         return text;
       }(),
       "flow",
       [] {
         std::string text;
         for (int i = 0; i < 66; ++i) // 198 bytes, under 200
           text += "語";
         return text;
       }()},
      {"", "flow", "flow"},
      {"   ", "flow", "flow"},
      {"!!!", "template", "template"},
      {" a-b_c\tx\n", "", "a-b_cx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_name(c.name, c.fallback), c.safe) << c.name;
    // A name that safe_name hands out must pass check_file as it is, or a flow could be saved
    // under a name that cannot be opened again.
    EXPECT_TRUE(check_file(c.safe) || c.safe.empty()) << c.safe;
  }
  // The earlier rule, for files saved under it.
  EXPECT_EQ(old_safe_name("Ünïcode", "flow"), "ncode");
  // The earlier rule kept none of these letters, so names in such scripts fell back to the same
  // "flow". The saving tests below rely on this.
  EXPECT_EQ(old_safe_name("日本語", "flow"), "flow");
}

// A name is accepted when cleaning it would change nothing. That refuses the 81 letters, the outer
// or doubled spaces and the decomposed "Ü", which would come out composed, and it keeps path parts
// such as ".." from getting through.
TEST(CheckFile, AcceptsOnlyItsOwnSafeName) {
  for (const std::string& ok :
       std::vector<std::string>{"My Flow", "a-b_c", std::string(80, 'x'), "ncode", "日本語"})
    EXPECT_TRUE(check_file(ok)) << ok;
  for (const std::string& bad :
       std::vector<std::string>{"", "my.flow", " x", "x ", "a  b", "a/b", "..", "../x",
                                std::string(81, 'x'), "U\u0308bung"}) {
    auto checked = check_file(bad);
    // An assertion, not an expectation, because error() may not be read from a result that
    // succeeded.
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error(), "That is not a valid flow file name.");
  }
}

TEST(JsonFiles, ListsLowerCaseJsonExtensionsInByteOrder) {
  support::TempDir dir;
  // Under the rules of std::filesystem a name that starts with its one dot has no extension, so
  // ".json" is left out, while "..json" has the extension ".json" and stays. "Upper.JSON" fails on
  // case. The order is that of the bytes: '.' (0x2E), then 'B' (0x42), then 'a' (0x61).
  for (auto name : {"b.json", "B.json", "a.b.json", "Upper.JSON", ".json", "x.txt", "..json"})
    support::write_file(dir / name, "{}");
  // A folder with the right extension is still listed, so callers must cope with a path that is no
  // file.
  std::filesystem::create_directory(dir / "folder.json");
  std::vector<std::string> names;
  for (const auto& path : json_files(dir.path()))
    names.push_back(path.filename().string());
  EXPECT_EQ(names,
            (std::vector<std::string>{"..json", "B.json", "a.b.json", "b.json", "folder.json"}));
  EXPECT_TRUE(json_files(dir / "missing").empty());
}

TEST(WriteAtomic, CreatesFoldersAndLeavesNoTemporary) {
  support::TempDir dir;
  const auto target = dir / "a" / "b" / "x.json";
  ASSERT_TRUE(write_atomic(target, "one"));
  ASSERT_TRUE(write_atomic(target, "two"));
  EXPECT_EQ(support::read_file(target), "two");
  EXPECT_FALSE(std::filesystem::exists(dir / "a" / "b" / "x.json.tmp"));

  // A plain file stands where a parent folder is needed, so the write fails while making folders,
  // and the message names that parent rather than the target.
  support::write_file(dir / "file", "");
  auto blocked = write_atomic(dir / "file" / "x.json", "z");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Could not create " + (dir / "file").string() + ": "))
      << blocked.error();
  // Here the parent exists but the target itself is a folder, so the failure comes at the later
  // step and the message says "write" instead of "create".
  std::filesystem::create_directory(dir / "d.json");
  support::write_file(dir / "d.json" / "inside", "");
  auto onto_folder = write_atomic(dir / "d.json", "z");
  ASSERT_FALSE(onto_folder);
  EXPECT_TRUE(
      onto_folder.error().starts_with("Could not write " + (dir / "d.json").string() + ": "))
      << onto_folder.error();
}

TEST(WriteAtomic, ConcurrentWritersOfOneTargetNeverLeaveAMixedFile) {
  support::TempDir dir;
  const auto target = dir / "current.json";
  // The two texts differ in letter and in length, so a file put together from two writers, or cut
  // short, would equal neither of them.
  const std::string a(200'000, 'a'), b(100'000, 'b');
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&, i] {
      // Eight threads write ten times each, 80 writes in all. A failed assertion inside the lambda
      // ends that one thread's work, not the whole test.
      for (int n = 0; n < 10; ++n)
        ASSERT_TRUE(write_atomic(target, i % 2 ? a : b));
    });
  for (auto& writer : writers)
    writer.join();
  const std::string text = support::read_file(target);
  EXPECT_TRUE(text == a || text == b) << text.size();
}

TEST(ReadFlow, PrunesAndNamesTheFileInItsFailures) {
  support::TempDir dir;
  support::write_file(dir / "f.json",
                      R"({"nodes":[{"id":"s","kind":"start","x":0,"y":0}],)"
                      R"("edges":[{"id":"e","from":"s","from_port":"out","to":"gone"}]} )");
  // The wire "e" leads to a node "gone" that is not in the file. It is dropped quietly and the
  // rest still loads, as does the blank after the closing brace.
  auto flow = read_flow(dir / "f.json");
  ASSERT_TRUE(flow) << flow.error();
  EXPECT_TRUE(flow->edges.empty());

  // The line break puts the faulty word on the second line, so the message must carry the parser's
  // position.
  support::write_file(dir / "bad.json", "{\n  \"nodes\": [oops]}");
  auto bad = read_flow(dir / "bad.json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with((dir / "bad.json").string() + " is not a valid flow: "))
      << bad.error();
  EXPECT_NE(bad.error().find("line 2"), std::string::npos) << bad.error();
  auto missing = read_flow(dir / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Could not read " + (dir / "none.json").string() + ": No such file or directory");
}

TEST(SavedFlows, ListingAndConflicts) {
  support::TempDir dir;
  const auto saved = dir / "saved";
  support::write_file(saved / "Daily.json", R"({"name":"Daily","nodes":[]})");
  support::write_file(saved / "a.b.json", R"({"name":"dotted"})");
  support::write_file(saved / "Broken.json", "{");
  // Broken.json does not parse and is left out without an error. "Daily" comes before "a.b"
  // because capitals sort first by bytes.
  auto list = list_saved(saved);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].file, "Daily");
  EXPECT_EQ(list[1].file, "a.b");
  EXPECT_EQ(list[1].name, "dotted");
  EXPECT_TRUE(list[0].updated_at.ends_with("+00:00")) << list[0].updated_at;

  // save_conflict takes the folder above "saved", unlike list_saved. A file that cannot be parsed
  // still counts as a conflict, shown with its stem as the name and no nodes, so a save does not
  // overwrite it unasked.
  auto broken = save_conflict(dir.path(), "Broken", std::nullopt);
  ASSERT_TRUE(broken);
  EXPECT_TRUE(types::dump(to_json(*broken))
                  .starts_with(R"({"file":"Broken","name":"Broken","nodes":0,"updated_at":"20)"));
  EXPECT_TRUE(save_conflict(dir.path(), "Daily", std::nullopt));
  // The last argument is the file the flow was opened from. Saving back into that same file is no
  // conflict, but hitting "Daily" after opening "Weekly" is.
  EXPECT_FALSE(save_conflict(dir.path(), "Daily", "Daily"));
  EXPECT_TRUE(save_conflict(dir.path(), "Daily", "Weekly"));
  EXPECT_FALSE(save_conflict(dir.path(), "Weekly", std::nullopt));

  // Names of other scripts get files of their own; a flow opened from its
  // earlier-rule file goes back into it.
  support::write_file(saved / "flow.json", R"({"name":"日本語","nodes":[]})");
  EXPECT_FALSE(save_conflict(dir.path(), "中文", std::nullopt));
  EXPECT_EQ(save_stem("中文", std::nullopt), "中文");
  // The opened file wins when its stem is what the earlier rule makes of the flow's name. "Übung"
  // gave "bung" then, so "bung" is kept, while "Other" fits neither rule and the new name is used.
  EXPECT_EQ(save_stem("日本語", "flow"), "flow");
  EXPECT_FALSE(save_conflict(dir.path(), "日本語", "flow"));
  EXPECT_EQ(save_stem("Übung", "bung"), "bung");
  EXPECT_EQ(save_stem("Übung", "Other"), "Übung");
}

TEST(ReadFlow, RefusesWhatIsNoSmallRegularFile) {
  support::TempDir dir;
  const auto saved = dir / "saved";
  support::write_file(saved / "Small.json", R"({"name":"Small","nodes":[]})");
  support::write_file(saved / "Big.json", "");
  // Growing the empty file sets its size to 17 MiB, past the limit of 16, without writing that
  // much data.
  std::filesystem::resize_file(saved / "Big.json", 17 * 1024 * 1024);
  ASSERT_EQ(::mkfifo((saved / "Fifo.json").c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer comes. The time limit at the end
  // catches a reader that opens it before looking at what kind of file it is.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(read_flow(saved / "Fifo.json").error(),
            "Could not read " + (saved / "Fifo.json").string() + ": it is not a regular file.");
  EXPECT_EQ(read_flow(saved / "Big.json").error(),
            "Could not read " + (saved / "Big.json").string() + ": it is larger than 16 MiB.");
  auto list = list_saved(saved);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].file, "Small");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

  // The same limit holds for writing, and it must be checked before the target appears on disk.
  EXPECT_EQ(write_atomic(saved / "Huge.json", std::string(17 * 1024 * 1024, ' ')).error(),
            "The flow is too large to save (over 16 MiB).");
  EXPECT_FALSE(std::filesystem::exists(saved / "Huge.json"));
}

TEST(Templates, BuiltinsAreTheElevenAsEmbedded) {
  auto builtins = builtin_templates();
  ASSERT_EQ(builtins.size(), 11u);
  const std::vector<std::string> ids{
      "builtin.idea-build", "builtin.triage",  "builtin.skill-review",  "builtin.change-check",
      "builtin.research",   "builtin.debate",  "builtin.tournament",    "builtin.review-list",
      "builtin.fix-test",   "builtin.standup", "builtin.shadow-council"};
  // The totals over the whole set catch a node or wire lost from one template, which validate
  // alone might still accept.
  std::size_t nodes = 0, wires = 0;
  for (std::size_t i = 0; i < builtins.size(); ++i) {
    const auto& t = builtins[i];
    EXPECT_EQ(t.id, ids[i]);
    EXPECT_EQ(t.category, "BUILT-IN");
    EXPECT_FALSE(t.file);
    EXPECT_EQ(t.name, t.flow.name);
    EXPECT_TRUE(model::validate(t.flow)) << t.id << ": " << model::validate(t.flow).error();
    nodes += t.flow.nodes.size();
    wires += t.flow.edges.size();
  }
  EXPECT_EQ(nodes, 57u);
  EXPECT_EQ(wires, 51u);
  EXPECT_EQ(builtins[0].name, "Idea → Build");
  EXPECT_PRED2(
      [](const std::string& text, const char* start) { return text.starts_with(start); },
      types::dump(to_json(builtins[0])),
      R"({"id":"builtin.idea-build","name":"Idea → Build","blurb":"roll an idea, approve it, )"
      R"(an agent builds a first version","category":"BUILT-IN","file":null,"flow":{"name":)"
      R"("Idea → Build","nodes":[{"id":"idea-b)");
  const auto& triage = builtins[1].flow;
  EXPECT_EQ(types::dump(model::to_json(triage.nodes[2])),
            R"({"id":"triage-agent3","kind":"agent","x":640.0,"y":40.0,"config":{"access":)"
            R"("read_only","project":"","template":"Investigate this bug report. Find the likely )"
            R"(cause in the code and explain the fix; do not change files.\n\n{{input}}",)"
            R"("title":"BUG HUNTER"}})");
  EXPECT_EQ(types::dump(model::to_json(triage.edges[1])),
            R"({"id":"triage-e2","from":"triage-router2","from_port":"bug","to":"triage-agent3"})");
  const auto& standup = builtins[9].flow;
  EXPECT_TRUE(standup.nodes[0].config.empty());
  EXPECT_EQ(standup.nodes[1].cfg("command"),
            "git log --since='1 day ago' --stat --oneline 2>&1 | head -80");
  EXPECT_EQ(standup.nodes[1].cfg("cwd"), "");
  EXPECT_EQ(builtins[6].flow.edges[1].to, "tournament-merge5");
}

TEST(Templates, UserTemplatesArePrunedAndBadFilesSkipped) {
  support::TempDir dir;
  support::write_file(dir / "Mine.json",
                      R"({"name":"M","blurb":"b","flow":{"nodes":[],)"
                      R"("edges":[{"id":"e","from":"a","from_port":"out","to":"b"}]}})");
  support::write_file(dir / "NoBlurb.json", R"({"name":"M","flow":{}})");
  support::write_file(dir / "Trailing.json", R"({"name":"M","blurb":"","flow":{}} x)");
  // Mine.json is the one file that loads: NoBlurb.json lacks a required field and Trailing.json
  // has text after its closing brace. The id is "user." followed by the file's stem, not the name
  // "M" inside it.
  auto list = list_user_templates(dir.path());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "user.Mine");
  EXPECT_EQ(list[0].file, "Mine");
  EXPECT_EQ(list[0].category, "MINE");
  EXPECT_TRUE(list[0].flow.edges.empty());
}

} // namespace
} // namespace flows::files
