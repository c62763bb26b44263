/*
 * Drives the agent_delete and agent_clear_finished commands through the dispatcher against a real
 * database, a real git repository and, in one test, real shells. Each test first stores runs, and
 * where needed a working copy, a preview folder or a live session, then calls the command and
 * compares the exact answer. Afterwards it looks at what is left in the tables, on disk, in the
 * session registry and among the terminals. Refusals matter as much as successes here: a refused
 * run must keep its rows.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent/commands/commands.h"
#include "agent/registry.h"
#include "fixture.h"
#include "support/app_env.h"
#include "support/git_repo.h"
#include "terminal/state.h"
#include "threads/thread.h"

namespace runs::test {
namespace {

namespace fs = std::filesystem;
using types::Json;

// Stored runs get their project path from `repo`, so the project filter of the clearing command
// can tell them from runs of other projects.
class Deletion : public ::testing::Test {
protected:
  Deletion() {
    env.app.agents = std::make_shared<agent::Registry>();
    agent::register_commands(env.dispatcher);
    support::GitRepo::env();
  }
  // Leaves one row for `id` in each of four tables: the run, an event, a checkpoint and a ship
  // record. A later `copy_for` adds the fifth, in threads. The ASSERT macros return from this
  // helper only, so a failure here is recorded but the calling test carries on.
  void store_run(const std::string& id, const std::string& state,
                 const std::string& started_at = "2026-01-01T10:00:00+00:00") {
    auto s = summary(id, started_at, state);
    s.project_path = repo.path().string();
    auto c = config();
    c.project_path = repo.path().string();
    auto db = env.app.db->lock();
    ASSERT_TRUE(apply(db.conn(), Op::Create{.config = c, .summary = s}));
    ASSERT_TRUE(push_event(db.conn(), id, s, types::AgentEvent::Note{.text = "n"}));
    ASSERT_TRUE(apply(db.conn(),
                      Op::AddCheckpoint{.run_id = id, .checkpoint = {.rel = "a", .abs = "/p/a"}}));
    // The id is pasted into the SQL text, so it must not contain a quote.
    ASSERT_TRUE(db.conn().exec(fmt::format(
        "INSERT INTO ship_records(run_key, root, branch, commit_sha, files, message, at) "
        "VALUES ('{}', 'r', 'b', 'c', '[]', 'm', 't')",
        id)));
  }
  // Makes a working copy for a run and records it. With `continues`, the run shares the copy of
  // the run named there instead of getting its own. EXPECT is used because ASSERT cannot appear in
  // a function that returns a value.
  threads::Thread copy_for(const std::string& id,
                           const std::optional<std::string>& continues = {}) {
    auto made = threads::prepare("git", *env.app.db, env.app.data_dir, id, repo.path().string(),
                                 "the work", continues);
    EXPECT_TRUE(made) << made.error();
    // The lock is taken only now because `prepare` is handed the database itself, not a locked
    // connection.
    auto db = env.app.db->lock();
    EXPECT_TRUE(threads::insert(db.conn(), made->thread));
    return made->thread;
  }
  // Adds up the rows of one run over five tables, so 0 proves that each of them is empty, while a
  // positive number only proves that something is left.
  long long rows(const std::string& id) {
    long long total = 0;
    auto db = env.app.db->lock();
    for (const char* table_key :
         {"agent_runs:id", "agent_events:run_id", "agent_checkpoints:run_id",
          "ship_records:run_key", "threads:run_id"}) {
      // Each entry is "table:key column". For "ship_records:run_key" the colon is at 12, which
      // gives the table "ship_records" and the column "run_key".
      const std::string spec = table_key;
      const auto colon = spec.find(':');
      auto stmt = db.conn().prepare(fmt::format("SELECT COUNT(*) FROM {} WHERE {} = ?1",
                                                spec.substr(0, colon), spec.substr(colon + 1)));
      EXPECT_TRUE(stmt && stmt->bind(1, id) && *stmt->step());
      total += *stmt->int64(0);
    }
    return total;
  }
  std::expected<Json, std::string> remove(const std::string& id, bool copy) {
    return env.call("agent_delete", {{"id", id}, {"removeCopy", copy}});
  }

  support::AppEnv env;
  support::GitRepo repo;
};

TEST_F(Deletion, WorkingAndUnknownRunsAreRefused) {
  store_run("busy", "running");
  EXPECT_EQ(remove("busy", false).error(), "This run is still working. Stop it first.");
  EXPECT_EQ(remove("nope", false).error(), "That run no longer exists.");
  // This session exists only in the registry and has no stored row, so the refusal below comes
  // from the live session.
  auto live = agent::Session::create("live", config(), "/p", nullptr);
  env.app.agents->insert(live);
  // A stopped status is not enough. The run counts as working until its `finished` flag is set,
  // which is why the same call succeeds two lines after this refusal.
  live->emit(types::AgentEvent::Status{.state = "stopped"});
  EXPECT_EQ(remove("live", false).error(), "This run is still working. Stop it first.");
  live->finished.store(true);
  EXPECT_EQ(remove("live", false), Json(nullptr));
  EXPECT_FALSE(env.app.agents->get("live"));
  EXPECT_GT(rows("busy"), 0);
}

TEST_F(Deletion, ARunWithItsCopyScreenshotsAndTerminals) {
  const std::string id = "abc123de-0000-4000-8000-0000000000d1";
  store_run(id, "done");
  const auto thread = copy_for(id);
  const fs::path shots = env.app.data_dir / "previews" / id;
  support::write_file(shots / "1.png", "png");
  EXPECT_EQ(remove(id, false).error(),
            fmt::format("This run still has its own working copy (branch {}). Remove the copy too, "
                        "or use REMOVE COPY first.",
                        thread.branch));
  // A single untracked file is enough to make the copy count as unshipped.
  support::write_file(fs::path(thread.path) / "unshipped.txt", "x");
  EXPECT_EQ(remove(id, true).error(),
            "This copy has unshipped changes: ship them or undo them first.");
  fs::remove(fs::path(thread.path) / "unshipped.txt");
  // Both refusals came before anything was deleted.
  EXPECT_GT(rows(id), 0);

  support::TempDir home("corvanthis-delete-home");
  // Set before any terminal opens, so the shells start as /bin/sh with an empty home folder
  // instead of the settings of whoever runs the tests.
  support::EnvGuard home_guard("HOME", home.path().string());
  support::EnvGuard shell_guard("SHELL", "/bin/sh");
  auto terminals = std::make_shared<terminal::State>();
  env.registry.manage(terminals);
  auto quiet = [](const Json&) {};
  // Three terminals separate the two ways one can belong to a run: by run id although it sits in
  // the main repository, by folder although it has no run id, and not at all.
  auto of_run = terminals->open(repo.path(), 24, 80, quiet, id);
  auto in_copy = terminals->open(thread.path, 24, 80, quiet);
  auto other = terminals->open(repo.path(), 24, 80, quiet, std::string("other-run"));
  ASSERT_TRUE(of_run && in_copy && other);

  EXPECT_EQ(remove(id, true), Json(nullptr));
  EXPECT_EQ(rows(id), 0);
  EXPECT_FALSE(fs::exists(thread.path));
  EXPECT_FALSE(fs::exists(shots));
  // Removing the copy keeps its branch: `git branch --list` prints nothing for a branch that does
  // not exist.
  EXPECT_NE(repo.git({"branch", "--list", thread.branch}), "");
  EXPECT_FALSE(terminals->get(of_run->id));
  EXPECT_FALSE(terminals->get(in_copy->id));
  EXPECT_TRUE(terminals->get(other->id));
}

TEST_F(Deletion, ASharedCopyStaysAndForeignScreenshotsAreRefused) {
  const std::string first = "abc123de-0000-4000-8000-0000000000e1";
  store_run(first, "done");
  const auto thread = copy_for(first);
  store_run("next", "done");
  copy_for("next", first);
  // No removeCopy is needed here, because "next" still uses the copy. Only the rows of the first
  // run go.
  EXPECT_EQ(remove(first, false), Json(nullptr));
  EXPECT_TRUE(fs::exists(thread.path));
  EXPECT_EQ(rows(first), 0);

  support::TempDir outside;
  fs::create_directories(env.app.data_dir / "previews");
  // The link has the name of the run, so previews/linked looks like its screenshot folder but
  // leads outside.
  fs::create_directory_symlink(outside.path(), env.app.data_dir / "previews" / "linked");
  store_run("linked", "failed");
  EXPECT_EQ(remove("linked", false).error(),
            "Refusing to remove screenshots: the folder is not inside the previews folder.");
  EXPECT_GT(rows("linked"), 0);
  EXPECT_TRUE(fs::exists(outside.path()));
}

TEST_F(Deletion, ClearingSkipsWhatCannotGo) {
  // With nothing to clear, `skipped` is an empty array, not null.
  EXPECT_EQ(env.call("agent_clear_finished"), (Json{{"deleted", 0}, {"skipped", Json::array()}}));
  const std::string kept = "abc123de-0000-4000-8000-0000000000f1";
  store_run("gone", "stopped", "2026-01-01T10:00:00+00:00");
  store_run(kept, "done", "2026-01-01T11:00:00+00:00");
  store_run("working", "running");
  const auto thread = copy_for(kept);
  {
    auto db = env.app.db->lock();
    auto s = summary("elsewhere", "2026-01-01T12:00:00+00:00", "done");
    // Only the summary gets the other path; the config keeps "/p". The block releases the database
    // lock before the command runs.
    s.project_path = "/elsewhere";
    ASSERT_TRUE(apply(db.conn(), Op::Create{.config = config(), .summary = s}));
  }
  auto cleared = env.call("agent_clear_finished", {{"projectPath", repo.path().string()}});
  ASSERT_TRUE(cleared) << cleared.error();
  // "gone" is the one deleted run and "kept" is skipped with the same reason agent_delete gives.
  // "working" is neither counted nor listed.
  EXPECT_EQ(*cleared,
            (Json{{"deleted", 1},
                  {"skipped",
                   {{{"id", kept},
                     {"reason", fmt::format("This run still has its own working copy (branch {}). "
                                            "Remove the copy too, or use REMOVE COPY first.",
                                            thread.branch)}}}}}));
  EXPECT_EQ(rows("gone"), 0);
  EXPECT_GT(rows("working"), 0);
  // A null path lifts the project filter, so "elsewhere" is now the one run deleted, while "kept"
  // is still held by its copy.
  EXPECT_EQ((*env.call("agent_clear_finished", {{"projectPath", nullptr}}))["deleted"], 1);
  EXPECT_EQ(rows("elsewhere"), 0);
}

} // namespace
} // namespace runs::test
