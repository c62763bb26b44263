// A built-in run against the fake local model server changes a committed file
// and creates another; its review and undo then go through corvanthis-ipc.
#include <gtest/gtest.h>

#include <filesystem>

#include "sha256sum.h"
#include "support/fake_server.h"
#include "support/git_repo.h"
#include "support/ipc_tool.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using support::Reply;
using types::Json;

// The run is started, listed, undone and read back through one tool process. Both undo calls send
// the hash taken from the listing, so the listing has to come first, and README.md is undone
// before new.txt is deleted.
TEST(ReviewIpc, AnInPlaceRunIsReviewedAndUndoneHunkByHunk) {
  support::FakeOllama local;
  support::GitRepo repo;
  repo.write("README.md", "line1\nline2\n");
  repo.commit("readme");
  // Three replies are queued for the same route, one per model turn: the edit, the new file, then
  // plain text without a tool call, which ends the run.
  local.on(
      "POST", "/api/chat",
      Reply::json(support::FakeOllama::call_reply(
          "edit_file", {{"path", "README.md"}, {"old_text", "line2"}, {"new_text", "LINE2"}})));
  local.on("POST", "/api/chat",
           Reply::json(support::FakeOllama::call_reply(
               "write_file", {{"path", "new.txt"}, {"content", "hello\n"}})));
  local.on("POST", "/api/chat", Reply::json(support::FakeOllama::text_reply("DONE: ok")));
  support::IpcTool ipc(local.url());
  auto id = ipc.start_run(repo.path(), "edit", "auto", 1);
  ASSERT_TRUE(id) << id.error();
  // The 1 matches the channel number given to start_run. Undo is refused while a run is still
  // working, so the test goes on only from "done".
  ipc.event(1, "done");

  auto review = ipc.call("review_hunks", {{"runId", *id}});
  ASSERT_TRUE(review) << review.error();
  EXPECT_EQ((*review)["in_place"], true);
  EXPECT_EQ((*review)["note"], nullptr);
  const Json& files = (*review)["files"];
  ASSERT_EQ(files.size(), 2u) << review->dump();
  const Json& readme = files[0];
  EXPECT_EQ(readme["path"], "README.md");
  EXPECT_EQ(readme["kind"], "modified");
  EXPECT_EQ(readme["binary"], false);
  ASSERT_EQ(readme["hunks"].size(), 1u);
  const Json& hunk = readme["hunks"][0];
  EXPECT_EQ(hunk["header"], "@@ -1,2 +1,2 @@");
  EXPECT_EQ(hunk["new_start"], 1);
  EXPECT_EQ(hunk["lines"], (Json{{{"kind", " "}, {"text", "line1"}},
                                 {{"kind", "-"}, {"text", "line2"}},
                                 {{"kind", "+"}, {"text", "LINE2"}}}));
  // The hash covers the header and the prefixed lines, each ended by a newline, and not just the
  // changed text.
  EXPECT_EQ(hunk["hash"], threads::test::sha256sum16("@@ -1,2 +1,2 @@\n line1\n-line2\n+LINE2\n"));
  const Json& fresh = files[1];
  EXPECT_EQ(fresh["path"], "new.txt");
  EXPECT_EQ(fresh["kind"], "untracked");
  // An untracked file has no old side, hence 0,0. Git itself would shorten a count of one to "+1";
  // the expected header spells out "+1,1".
  EXPECT_EQ(fresh["hunks"][0]["header"], "@@ -0,0 +1,1 @@");
  EXPECT_EQ(fresh["hunks"][0]["hash"], threads::test::sha256sum16("@@ -0,0 +1,1 @@\n+hello\n"));

  auto undone =
      ipc.call("review_undo_hunk",
               {{"runId", *id}, {"file", "README.md"}, {"hunkId", 0}, {"hunkHash", hunk["hash"]}});
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_EQ(*undone, (Json{{"path", "README.md"}, {"hunk", 0}, {"deleted_file", false}}));
  EXPECT_EQ(support::read_file(repo / "README.md"), "line1\nline2\n");

  // The first call leaves confirmDelete out and must be refused with the question. The same
  // arguments with the flag added then delete the file.
  Json args = {
      {"runId", *id}, {"file", "new.txt"}, {"hunkId", 0}, {"hunkHash", fresh["hunks"][0]["hash"]}};
  EXPECT_EQ(ipc.call("review_undo_hunk", args).error(),
            "Undoing this hunk deletes new.txt, which this run created. Confirm to delete it.");
  args["confirmDelete"] = true;
  EXPECT_EQ(*ipc.call("review_undo_hunk", args),
            (Json{{"path", "new.txt"}, {"hunk", 0}, {"deleted_file", true}}));
  EXPECT_FALSE(fs::exists(repo / "new.txt"));

  auto run = ipc.call("agent_get", {{"id", *id}});
  ASSERT_TRUE(run);
  std::vector<std::string> notes;
  for (const auto& record : (*run)["events"])
    if (record["event"]["type"] == "note") notes.push_back(record["event"]["text"]);
  // The run may have notes of its own, so only the last two are compared. Stopping here on fewer
  // keeps notes.size() - 2 from wrapping below zero. Notes count hunks from 1, while hunkId counts
  // from 0.
  ASSERT_GE(notes.size(), 2u);
  EXPECT_EQ(notes[notes.size() - 2], "Review: undid hunk 1 of README.md");
  EXPECT_EQ(notes.back(), "Review: deleted the new file with hunk 1 of new.txt");
  EXPECT_EQ(ipc.finish(), 0);
}

TEST(ReviewIpc, ACopyRunsGitWithoutTheRepositorysMonitorOrHooks) {
  support::FakeOllama local;
  support::GitRepo repo;
  repo.write("README.md", "line1\nline2\n");
  repo.commit("readme");
  // This file stays uncommitted in the user's folder. It must not turn up in the review of the
  // copy, and it is what makes the probe below report the folder as dirty.
  repo.write("scratch.txt", "not committed\n");
  support::TempDir marks("git-trap");
  const fs::path log = marks / "ran";
  // Set after the commit, so the test's own setup does not trigger it. The log lies in a separate
  // temporary folder and adds no change to the repository.
  repo.trap(log);
  local.on(
      "POST", "/api/chat",
      Reply::json(support::FakeOllama::call_reply(
          "edit_file", {{"path", "README.md"}, {"old_text", "line2"}, {"new_text", "LINE2"}})));
  local.on("POST", "/api/chat", Reply::json(support::FakeOllama::text_reply("DONE: ok")));
  support::IpcTool ipc(local.url());
  // With own_branch the run works in a copy, which the review reports as in_place false.
  auto id = ipc.call("agent_start", {{"config",
                                      {{"project_path", repo.path().string()},
                                       {"model", "tiny:1b"},
                                       {"objective", "edit"},
                                       {"access", "auto"},
                                       {"own_branch", true}}},
                                     {"onEvent", "__CHANNEL__:1"}});
  ASSERT_TRUE(id) << id.error();
  ipc.event(1, "done");

  auto review = ipc.call("review_hunks", {{"runId", *id}});
  ASSERT_TRUE(review) << review.error();
  EXPECT_EQ((*review)["in_place"], false);
  ASSERT_EQ((*review)["files"].size(), 1u) << review->dump();
  EXPECT_EQ((*review)["files"][0]["path"], "README.md");
  const Json& hunk = (*review)["files"][0]["hunks"][0];
  EXPECT_EQ(hunk["header"], "@@ -1,2 +1,2 @@");
  auto undone =
      ipc.call("review_undo_hunk",
               {{"runId", *id}, {"file", "README.md"}, {"hunkId", 0}, {"hunkHash", hunk["hash"]}});
  ASSERT_TRUE(undone) << undone.error();
  // The undo has already put back the copy's one change, so the removal is asked for without
  // force.
  auto removed = ipc.call("thread_remove", {{"runId", *id}, {"force", false}});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ((*removed)["removed"], true) << removed->dump();
  auto probe = ipc.call("thread_probe", {{"projectPath", repo.path().string()}});
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(*probe, (Json{{"allowed", true}, {"dirty", true}, {"reason", nullptr}}));
  EXPECT_EQ(support::read_file(repo / "README.md"), "line1\nline2\n");
  // By now the tool has started a run, listed, undone, removed the copy and probed the folder. One
  // traced git call among these would have created the log.
  EXPECT_FALSE(fs::exists(log)) << support::read_file(log);
  EXPECT_EQ(ipc.finish(), 0);

  // The trap is live: the user's own git runs it.
  repo.git({"status", "--short"});
  repo.git({"checkout", "-q", "-b", "side"});
  // A missing log reads as empty text here, so both checks below fail with a plain message.
  const std::string ran = fs::exists(log) ? support::read_file(log) : "";
  EXPECT_NE(ran.find("fsmonitor\n"), std::string::npos) << ran;
  EXPECT_NE(ran.find("post-checkout\n"), std::string::npos) << ran;
}

} // namespace
