// Hunk review and undo over real git repositories: the parser by table, then
// runs stored or live in the folder itself, in a subfolder and in a copy.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <glob.h>

#include <map>
#include <set>

#include "agent/registry.h"
#include "runs/load.h"
#include "runs/store.h"
#include "store/db.h"
#include "support/app_env.h"
#include "support/fake_server.h"
#include "support/git_repo.h"
#include "support/ipc_tool.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "threads/commands.h"
#include "threads/review.h"
#include "threads/thread.h"

#include "sha256sum.h"

namespace {

namespace fs = std::filesystem;
namespace review = threads::review;
using support::Reply;
using types::AgentEvent;
using types::Json;

// Default id for the fixture's helpers; tests that need a second run pass their own.
constexpr const char* kRunId = "abc123de-0000-4000-8000-0000000000aa";

// Lists the undo patches still lying in the temporary folder. temp_directory_path follows TMPDIR,
// which the fixture points at a folder of its own. A glob without matches returns nonzero and
// gives an empty list; the struct starts zeroed so that globfree can run in that case too.
std::vector<std::string> leftover_patches() {
  glob_t found{};
  const std::string pattern = (fs::temp_directory_path() / "corvanthis-hunk-*.patch").string();
  std::vector<std::string> out;
  if (::glob(pattern.c_str(), 0, nullptr, &found) == 0)
    for (std::size_t i = 0; i < found.gl_pathc; ++i)
      out.emplace_back(found.gl_pathv[i]);
  ::globfree(&found);
  return out;
}

// A side path is what follows "--- " or "+++ " in a diff. The table covers the trimming of line
// ends, git's quoted form with its escapes, and the inputs that give no path.
TEST(ReviewParse, SidePaths) {
  struct Case {
    std::string text, prefix;
    std::optional<std::string> path;
  };
  // Octal escapes stand for single bytes: \303\251 are the two UTF-8 bytes of é, \101 is 65 or A,
  // and \7 shows that one digit is enough. \777 is 511, too large for a byte, and becomes a
  // question mark. \377 fits but is not valid UTF-8, so U+FFFD replaces it. /dev/null, a wrong
  // prefix and a lone quote yield no path.
  const Case cases[] = {
      {"b/src/main.c", "b/", "src/main.c"},
      {"a/with space.txt\t", "a/", "with space.txt"},
      {"b/crlf.txt\r\r", "b/", "crlf.txt"},
      {R"("b/tab\there \"q\" \\")", "b/", "tab\there \"q\" \\"},
      {R"("b/caf\303\251 \101\7")", "b/", "café A\x07"},
      {R"("b/big\777")", "b/", "big?"},
      {R"("b/bad\377")", "b/", "bad\xEF\xBF\xBD"},
      {"/dev/null", "a/", std::nullopt},
      {"a/x", "b/", std::nullopt},
      {"\"", "b/", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(review::side_path(c.text, c.prefix), c.path) << c.text;
}

TEST(ReviewParse, FilesHunksAndHeaders) {
  // Five files in one diff: deleted, added, mode change only, binary, and one with two hunks. Text
  // before the first "diff --git" line belongs to no file and is dropped.
  const std::string diff = "noise before the first file\n"
                           "diff --git a/old.txt b/old.txt\n"
                           "deleted file mode 100644\n"
                           "index 1111111..0000000\n"
                           "--- a/old.txt\n"
                           "+++ /dev/null\n"
                           "@@ -1 +0,0 @@\n"
                           "-gone\n"
                           "diff --git a/new name.txt b/new name.txt\n"
                           "new file mode 100644\n"
                           "--- /dev/null\n"
                           "+++ b/new name.txt\t\n"
                           "@@ -0,0 +1,1 @@\n"
                           "+fresh\n"
                           "\\ No newline at end of file\n"
                           "diff --git a/run.sh b/run.sh\n"
                           "old mode 100644\n"
                           "new mode 100755\n"
                           "diff --git a/img.png b/img.png\n"
                           "Binary files a/img.png and b/img.png differ\n"
                           "diff --git a/f.c b/f.c\n"
                           "--- a/f.c\n"
                           "+++ b/f.c\n"
                           "@@ -10,7 +12,8 @@ fn main() {\n"
                           " keep\r\n"
                           "-was\n"
                           "+now\n"
                           "\n"
                           "@@ -40 +41,x @@\n"
                           "+tail\n";
  auto files = review::parse(diff);
  ASSERT_EQ(files.size(), 5u);
  // The new side is /dev/null for a deletion, so the path has to come from the "---" line.
  EXPECT_EQ(files[0].path, "old.txt");
  EXPECT_EQ(files[0].kind, "deleted");
  EXPECT_EQ(files[1].path, "new name.txt");
  EXPECT_EQ(files[1].kind, "added");
  ASSERT_EQ(files[1].hunks.size(), 1u);
  const auto& added = files[1].hunks[0];
  // The "no newline" marker is not a line of the file and is left out of the lines shown. It stays
  // in the hunk text, where git needs it to rebuild the exact end of the file, and so it counts in
  // the hash.
  EXPECT_EQ(added.lines.size(), 1u);
  EXPECT_EQ(files[1].hunk_texts[0], "@@ -0,0 +1,1 @@\n+fresh\n\\ No newline at end of file\n");
  EXPECT_EQ(added.hash, threads::test::sha256sum16(files[1].hunk_texts[0]));
  // Mode change: no path from a side line, no hunks, the mode lines kept.
  EXPECT_EQ(files[2].path, "");
  EXPECT_TRUE(files[2].hunks.empty());
  EXPECT_EQ(files[2].header_lines,
            (std::vector<std::string>{"diff --git a/run.sh b/run.sh", "old mode 100644",
                                      "new mode 100755"}));
  EXPECT_TRUE(files[3].binary);
  const auto& f = files[4];
  ASSERT_EQ(f.hunks.size(), 2u);
  EXPECT_EQ(f.hunks[0].header, "@@ -10,7 +12,8 @@ fn main() {");
  // The start comes from the new side: 12 out of "+12,8". In the second hunk "+41,x" still gives
  // 41, because only the part before the comma is read.
  EXPECT_EQ(f.hunks[0].new_start, 12u);
  EXPECT_EQ(f.hunks[1].new_start, 41u);
  EXPECT_EQ(f.hunks[1].id, 1u);
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& line : f.hunks[0].lines)
    lines.emplace_back(line.kind, line.text);
  // The carriage return after "keep" is gone, and the bare empty line counts as an empty context
  // line. The header promises 7 and 8 lines but far fewer follow, so the next "@@" ends the hunk
  // and not the counts.
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::string>>{
                       {" ", "keep"}, {"-", "was"}, {"+", "now"}, {" ", ""}}));
  // In the raw text the empty line stays bare, without the space that its entry in the lines has.
  EXPECT_EQ(f.hunk_texts[0], "@@ -10,7 +12,8 @@ fn main() {\n keep\r\n-was\n+now\n\n");

  // Only the first header really says 1. A missing new side, a plus without digits and "9x", which
  // is not a number as a whole, all fall back to 1.
  for (const char* header : {"@@ -1 +1 @@", "@@ -1 @@", "@@ -1 + @@", "@@ -3 +9x @@"}) {
    auto one = review::parse(fmt::format("diff --git a/x b/x\n{}\n", header));
    EXPECT_EQ(one[0].hunks[0].new_start, 1u) << header;
  }
}

// A run stored in the database, in the repository (or a folder of it).
class Review : public ::testing::Test {
protected:
  // Registers the commands that list() and undo() call by name. The registry starts empty, so a
  // run is live only if a test inserts its session; others are read from the database.
  Review() {
    env.app.agents = std::make_shared<agent::Registry>();
    threads::register_commands(env.dispatcher);
    support::GitRepo::env();
  }
  // Writes a finished run and then its events. For a run in the folder itself, the FileChanged
  // events decide which files the review shows, so a test picks its files through them. The
  // database lock is held until the helper returns, so a caller must not hold it already.
  void store_run(const fs::path& project, std::vector<AgentEvent> events,
                 const std::string& id = kRunId) {
    types::AgentSessionSummary summary{.id = id,
                                       .objective = "edit",
                                       .model = "m",
                                       .project_path = project.string(),
                                       .access = types::Access::Auto,
                                       .state = "done",
                                       .steps = 1,
                                       .tool_calls = 0,
                                       .started_at = runs::now()};
    auto db = env.app.db->lock();
    ASSERT_TRUE(runs::apply(db.conn(), runs::Op::Create{.config = {.project_path = project.string(),
                                                                   .model = "m",
                                                                   .objective = "edit",
                                                                   .access = types::Access::Auto},
                                                        .summary = summary}));
    for (auto& event : events)
      ASSERT_TRUE(runs::push_event(db.conn(), id, summary, std::move(event)));
  }
  std::expected<Json, std::string> list(const std::string& id = kRunId) {
    return env.call("review_hunks", {{"runId", id}});
  }
  // Takes the id and hash from a listed hunk, so a test can send a stale request by changing its
  // copy of the JSON. confirmDelete is left out unless given, which keeps "not sent" and "sent as
  // false" apart.
  std::expected<Json, std::string> undo(const std::string& file, const Json& hunk,
                                        std::optional<bool> confirm = std::nullopt,
                                        const std::string& id = kRunId) {
    Json args = {{"runId", id}, {"file", file}, {"hunkId", hunk["id"]}, {"hunkHash", hunk["hash"]}};
    if (confirm) args["confirmDelete"] = *confirm;
    return env.call("review_undo_hunk", args);
  }
  // Reads the stored events, not a live session's, so it shows what was saved for the run. Events
  // of other types are skipped.
  std::vector<std::string> notes(const std::string& id = kRunId) {
    auto db = env.app.db->lock();
    std::vector<std::string> out;
    for (const auto& record : runs::load_events(db.conn(), id))
      if (const auto* note = std::get_if<AgentEvent::Note>(&record.event))
        out.push_back(note->text);
    return out;
  }
  static AgentEvent changed(std::string path, std::string kind) {
    return AgentEvent::FileChanged{.path = std::move(path), .kind = std::move(kind)};
  }

  // Patch files go to a temporary folder of this test's own, so that the
  // leftover check does not see other tests' patches.
  support::TempDir tmp;
  // Members are built in the order declared: the folder must exist before TMPDIR can point to it,
  // and both come before env and repo. Destruction runs backwards, so TMPDIR is restored before
  // the folder goes.
  support::EnvGuard tmpdir{"TMPDIR", tmp.path().string()};
  support::AppEnv env;
  support::GitRepo repo;
};

TEST_F(Review, NothingRecordedNoCommitsAndPathsOutside) {
  store_run(repo.path(), {});
  EXPECT_EQ(list(), (Json{{"files", Json::array()},
                          {"in_place", true},
                          {"note", "This run didn't record any file changes, so there's nothing "
                                   "to review here."}}));
  // A repository without a first commit has nothing to compare with, so the listing fails with
  // advice where the run above got an empty list and a note.
  support::GitRepo empty(false);
  store_run(empty.path(), {changed("a.txt", "created")}, "empty");
  EXPECT_EQ(list("empty").error(),
            "This repository has no commits yet. Make a first commit, then try again.");
  EXPECT_EQ(list("missing").error(), "No agent session with id missing.");
  // The hash "0" matches no hunk, yet the answer is about the path: where the file lies is checked
  // before the hunk is looked up.
  EXPECT_EQ(env.call("review_undo_hunk",
                     {{"runId", kRunId}, {"file", "../x"}, {"hunkId", 0}, {"hunkHash", "0"}})
                .error(),
            "Refusing ../x: it is outside the repository.");
  // other.txt lies in the run's folder and has a real change, but the run recorded nothing for it.
  // It gets the folder refusal, so a change made by somebody else cannot be undone through this
  // run.
  repo.write("other.txt", "x\n");
  repo.commit("other");
  repo.write("other.txt", "y\n");
  EXPECT_EQ(env.call("review_undo_hunk",
                     {{"runId", kRunId}, {"file", "other.txt"}, {"hunkId", 0}, {"hunkHash", "0"}})
                .error(),
            "Refusing other.txt: it is outside this run's folder.");
}

TEST_F(Review, UndoChecksTheHashAndPutsBackTheExactBytes) {
  // The middle line is not valid UTF-8. Its bytes must survive the undo, although JSON can only
  // show replacements for them.
  repo.write("data.bin", std::string("keep\n\xFF\xFE\nend\n"));
  repo.write("b.txt", "one\ntwo\nthree\n");
  repo.commit("bytes");
  repo.write("data.bin", "keep\nend\n");
  repo.write("b.txt", "one\nTWO\nthree\n");
  store_run(repo.path(), {changed("data.bin", "modified"), changed("b.txt", "modified")});
  auto listed = list();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ((*listed)["files"].size(), 2u);
  // The events name data.bin first, but the listing is in path order.
  EXPECT_EQ((*listed)["files"][0]["path"], "b.txt");
  const Json bytes = (*listed)["files"][1];
  EXPECT_EQ(bytes["hunks"][0]["lines"][1]["text"], "\xEF\xBF\xBD\xEF\xBF\xBD");

  // Two ways to miss: the right id with a wrong hash, then the right hash with an id past the only
  // hunk. Both get the same answer, and neither may touch the file.
  Json stale = bytes["hunks"][0];
  stale["hash"] = "0000000000000000";
  const std::string moved =
      "This change moved on since you opened the review. Reopen REVIEW CHANGES and try again.";
  EXPECT_EQ(undo("data.bin", stale).error(), moved);
  Json past = bytes["hunks"][0];
  past["id"] = 1;
  EXPECT_EQ(undo("data.bin", past).error(), moved);

  auto undone = undo("data.bin", bytes["hunks"][0]);
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_EQ(*undone, (Json{{"path", "data.bin"}, {"hunk", 0}, {"deleted_file", false}}));
  // FF FE is back as it was, so the patch is made from the raw diff and not from the text shown in
  // the listing.
  EXPECT_EQ(support::read_file(repo / "data.bin"), std::string("keep\n\xFF\xFE\nend\n"));
  EXPECT_EQ(notes(), (std::vector<std::string>{"Review: undid hunk 1 of data.bin"}));
  EXPECT_TRUE(leftover_patches().empty());

  // Edited since the listing: refused before any patch; changed so the
  // reverse no longer applies: git's dry run refuses and the file stays.
  const Json b = (*listed)["files"][0]["hunks"][0];
  repo.write("b.txt", "one\nTWO!\nthree\n");
  EXPECT_EQ(undo("b.txt", b).error(), moved);
  // The earlier content gives the earlier hash again: it depends on the hunk's text, not on when
  // the file was written or listed.
  repo.write("b.txt", "one\nTWO\nthree\n");
  auto relisted = list();
  const Json fresh = (*relisted)["files"][0]["hunks"][0];
  EXPECT_EQ(fresh["hash"], b["hash"]);
  EXPECT_TRUE(undo("b.txt", fresh));
  EXPECT_EQ(support::read_file(repo / "b.txt"), "one\ntwo\nthree\n");
}

TEST_F(Review, ADryRunThatFailsLeavesTheFileAlone) {
  // README.md became a link: git lists its deletion and the new link; putting
  // the old file back cannot apply while the link stands in its place.
  fs::remove(repo / "README.md");
  fs::create_symlink("target", repo / "README.md");
  store_run(repo.path(), {changed("README.md", "modified")});
  auto listed = list();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ((*listed)["files"].size(), 2u);
  EXPECT_EQ((*listed)["files"][0]["kind"], "deleted");
  auto undone = undo("README.md", (*listed)["files"][0]["hunks"][0]);
  ASSERT_FALSE(undone);
  // Only the fixed start of the message is compared; what follows the colon is left open.
  EXPECT_TRUE(
      undone.error().starts_with("This hunk cannot be undone cleanly (the file changed since): "))
      << undone.error();
  EXPECT_TRUE(fs::is_symlink(repo / "README.md"));
  // A refused undo records no note and still removes its patch file.
  EXPECT_TRUE(notes().empty());
  EXPECT_TRUE(leftover_patches().empty());
}

TEST_F(Review, NewFilesAskBeforeTheyAreDeleted) {
  // Staged but never committed, this file is listed as "added", while the two below are
  // "untracked". Undoing any of the three means deleting a file, so each needs the confirmation.
  repo.write("tracked-new.txt", "staged\n");
  repo.git({"add", "tracked-new.txt"});
  repo.write("made.txt", "made\n");
  repo.write("found.txt", "found\n");
  // made.txt is recorded as created and found.txt as modified. Only the first question may say
  // that the run created the file.
  store_run(repo.path(), {changed("made.txt", "created"), changed("found.txt", "modified"),
                          changed("tracked-new.txt", "modified")});
  auto listed = list();
  ASSERT_TRUE(listed) << listed.error();
  const Json files = (*listed)["files"];
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0]["path"], "found.txt");
  EXPECT_EQ(files[0]["kind"], "untracked");
  EXPECT_EQ(files[2]["kind"], "added");
  EXPECT_EQ(undo("made.txt", files[1]["hunks"][0]).error(),
            "Undoing this hunk deletes made.txt, which this run created. Confirm to delete it.");
  // An explicit false asks again, just as a missing flag does.
  EXPECT_EQ(undo("found.txt", files[0]["hunks"][0], false).error(),
            "Undoing this hunk deletes found.txt. Confirm to delete it.");
  EXPECT_EQ(*undo("made.txt", files[1]["hunks"][0], true),
            (Json{{"path", "made.txt"}, {"hunk", 0}, {"deleted_file", true}}));
  EXPECT_FALSE(fs::exists(repo / "made.txt"));
  EXPECT_TRUE(undo("tracked-new.txt", files[2]["hunks"][0], true));
  EXPECT_FALSE(fs::exists(repo / "tracked-new.txt"));
  // The file was in the index, so deleting it from the folder alone would leave an entry behind.
  // An empty ls-files shows that the entry went too.
  EXPECT_EQ(repo.git({"ls-files", "tracked-new.txt"}), "");
  // Just the two confirmed deletions leave notes; the two questions leave none.
  EXPECT_EQ(notes(), (std::vector<std::string>{
                         "Review: deleted the new file with hunk 1 of made.txt",
                         "Review: deleted the new file with hunk 1 of tracked-new.txt"}));
}

TEST_F(Review, UntrackedSizesAndSubfolderRuns) {
  repo.write("sub/keep.txt", "k\n");
  repo.commit("sub");
  repo.write("sub/keep.txt", "K\n");
  // With its newline this file has 204,800 bytes and is still shown as text. The next one has
  // 204,801 and is listed as binary without hunks, so the limit itself is still allowed.
  repo.write("sub/text.txt", std::string(204'799, 'a') + "\n");
  repo.write("sub/big.txt", std::string(204'801, 'a'));
  repo.write("sub/empty.txt", "");
  repo.write("outside.txt", "not this run's\n");
  fs::create_symlink("keep.txt", repo / "sub/link.txt");
  // The run's folder is sub, and its events name files relative to it. The last event gives a full
  // path outside sub and must be dropped.
  store_run(repo / "sub", {changed("keep.txt", "modified"), changed("text.txt", "created"),
                           changed("big.txt", "created"), changed("empty.txt", "created"),
                           changed("link.txt", "created"),
                           changed(repo.path().string() + "/outside.txt", "created")});
  auto listed = list();
  ASSERT_TRUE(listed) << listed.error();
  std::map<std::string, Json> by_path;
  for (const auto& file : (*listed)["files"])
    by_path[file["path"]] = file;
  // Six files are recorded and four listed: the untracked link and the file outside sub are left
  // out.
  EXPECT_EQ(by_path.size(), 4u) << listed->dump();
  EXPECT_TRUE(by_path["big.txt"]["binary"]);
  EXPECT_TRUE(by_path["big.txt"]["hunks"].empty());
  EXPECT_FALSE(by_path["text.txt"]["binary"]);
  EXPECT_EQ(by_path["text.txt"]["hunks"][0]["header"], "@@ -0,0 +1,1 @@");
  EXPECT_EQ(by_path["empty.txt"]["hunks"][0]["header"], "@@ -0,0 +1,0 @@");
  // An empty file still gets one hunk, so that it can be undone. Its text is the header followed
  // by one empty line, hence the two newlines in the hash.
  EXPECT_EQ(by_path["empty.txt"]["hunks"][0]["hash"],
            threads::test::sha256sum16("@@ -0,0 +1,0 @@\n\n"));
  EXPECT_EQ(by_path["keep.txt"]["kind"], "modified");
  // The listed path has no "sub/" in front, and undo must find the file from that short form.
  EXPECT_TRUE(undo("keep.txt", by_path["keep.txt"]["hunks"][0]));
  EXPECT_EQ(support::read_file(repo / "sub/keep.txt"), "k\n");
}

TEST_F(Review, BusyRunsRefuseUndoButNotListing) {
  repo.write("README.md", "changed\n");
  // This run exists only as a live session and is never stored, so the listing has to take its
  // recorded changes from the registry.
  auto session = agent::Session::create(kRunId,
                                        {.project_path = repo.path().string(),
                                         .model = "m",
                                         .objective = "edit",
                                         .access = types::Access::Ask},
                                        repo.path().string(), nullptr);
  env.app.agents->insert(session);
  session->emit(changed("README.md", "modified"));
  // Waiting for approval counts as still working: the run could go on to edit once it gets an
  // answer.
  session->emit(AgentEvent::Status{.state = "waiting_approval"});
  auto listed = list();
  ASSERT_TRUE(listed) << listed.error();
  const Json hunk = (*listed)["files"][0]["hunks"][0];
  EXPECT_EQ(undo("README.md", hunk).error(),
            "That agent run is still working. Wait for it to finish, then review.");
  session->emit(AgentEvent::Status{.state = "done"});

  // A second session whose folder lies inside the repository blocks the undo too, although the
  // reviewed run itself is done. No status was emitted for it, and it counts as working until
  // "stopped" below.
  auto other = agent::Session::create("other", {.project_path = (repo / "deep").string()},
                                      (repo / "deep").string(), nullptr);
  env.app.agents->insert(other);
  EXPECT_EQ(undo("README.md", hunk).error(),
            "An agent is still working in this folder. Wait for it to finish, then review.");
  other->emit(AgentEvent::Status{.state = "stopped"});
  // The hunk was listed while the run was busy. It is still good because the file has not changed
  // since, so its hash matches.
  EXPECT_TRUE(undo("README.md", hunk));
  // The live run records the note through its session.
  const auto events = session->snapshot().events;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(std::get<AgentEvent::Note>(events.back().event).text,
            "Review: undid hunk 1 of README.md");
}

TEST_F(Review, ACopyRunReviewsEverythingInItsCopy) {
  // Makes the copy and its branch. The row inserted next ties the copy to the run id, which is how
  // the review finds it.
  auto made = threads::prepare("git", *env.app.db, env.app.data_dir, kRunId, repo.path().string(),
                               "copy work");
  ASSERT_TRUE(made) << made.error();
  {
    auto db = env.app.db->lock();
    ASSERT_TRUE(threads::insert(db.conn(), made->thread));
  }
  // No changes are recorded, which gives an empty review for a run in the folder itself. In a
  // copy, everything that differs is shown.
  store_run(repo.path(), {});
  support::write_file(fs::path(made->thread.path) / "README.md", "hello\nmore\n");
  support::write_file(fs::path(made->thread.path) / "extra.txt", "x\n");
  auto listed = list();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["in_place"], false);
  ASSERT_EQ((*listed)["files"].size(), 2u);
  EXPECT_EQ((*listed)["files"][0]["path"], "README.md");
  // No event says that the run created extra.txt, yet the question does: a new file in the copy is
  // taken as the run's own work.
  EXPECT_EQ(undo("extra.txt", (*listed)["files"][1]["hunks"][0]).error(),
            "Undoing this hunk deletes extra.txt, which this run created. Confirm to delete it.");
  {
    auto db = env.app.db->lock();
    threads::mark_removed(db.conn(), made->thread.path);
  }
  // Once the copy is marked as removed, listing and undo both stop with this sentence, which tells
  // the user which branch still holds the work.
  const std::string removed =
      fmt::format("This run's copy was removed. Its branch {} is still in your repository.",
                  made->thread.branch);
  EXPECT_EQ(list().error(), removed);
  EXPECT_EQ(undo("extra.txt", (*listed)["files"][1]["hunks"][0]).error(), removed);
}

} // namespace

// A name git holds as bytes that are not UTF-8 is listed with U+FFFD, and its
// undo is refused by a sentence that says why; a name with a real U+FFFD is
// undone as any other.
TEST_F(Review, NamesThatAreNotUtf8AreListedAndTheirUndoRefused) {
  // bad and made hold a byte that UTF-8 does not allow. real holds the proper three-byte form of
  // U+FFFD, so its name looks damaged but is valid.
  const std::string bad = "bad\xFF.txt", made = "new\xFE.txt", real = "real\xEF\xBF\xBD.txt";
  // Shown as `made` is, but read by its own name.
  const std::string alike = "new\xFD.txt";
  for (const auto& name : {bad, real})
    repo.write(name, "was\n");
  repo.commit("names");
  for (const auto& name : {bad, real})
    repo.write(name, "now\n");
  // Written after the commit, so these two are untracked, while bad and real are modified.
  repo.write(made, "made\n");
  repo.write(alike, "alike\n");
  store_run(repo.path(), {changed(bad, "modified"), changed(made, "created"),
                          changed(alike, "created"), changed(real, "modified")});
  auto listed = list();
  ASSERT_TRUE(listed) << listed.error();
  const std::string shown_bad = "bad\xEF\xBF\xBD.txt", shown_made = "new\xEF\xBF\xBD.txt";
  std::map<std::string, Json> files;
  // made and alike are shown under the same name, so the map keeps just one of them. The multiset
  // gathers the first line of both.
  std::multiset<std::string> made_lines;
  for (const auto& f : (*listed)["files"]) {
    files[f["path"]] = f;
    if (f["path"] == shown_made) made_lines.insert(f["hunks"][0]["lines"][0]["text"]);
  }
  // Four files are listed under three shown names. Finding both "made" and "alike" proves that
  // each file was read by its real bytes and not by the name shown.
  ASSERT_EQ(files.size(), 3u) << listed->dump();
  EXPECT_EQ(made_lines, (std::multiset<std::string>{"made", "alike"}));
  EXPECT_EQ(files[shown_made]["kind"], "untracked");
  // Deletion is confirmed up front, so the refusal can only be about the name and not the usual
  // question.
  for (const auto& shown : {shown_bad, shown_made})
    EXPECT_EQ(undo(shown, files[shown]["hunks"][0], true).error(),
              fmt::format("The name of {} is not valid UTF-8, so its changes cannot be undone "
                          "here. Rename the file, or undo them with git.",
                          shown));
  EXPECT_EQ(support::read_file(repo / bad), "now\n");
  EXPECT_TRUE(fs::exists(repo / made));
  // The check must look at the name's real bytes. Searching the shown name for U+FFFD would
  // wrongly refuse this file as well.
  ASSERT_TRUE(undo(real, files[real]["hunks"][0]));
  EXPECT_EQ(support::read_file(repo / real), "was\n");
}
