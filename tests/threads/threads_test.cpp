/*
 * Takes branch copies of a git project through their whole life: probing a folder, preparing a
 * copy, storing its row, reusing it for a later run and removing it. The fixture supplies the app
 * environment and a repository; a test prepares a copy alone, or also stores the row that the info
 * and removal commands look up by run id. Commands are called by name through the environment,
 * while the functions beneath them are called directly. Tests check the reply, the folder on disk
 * and the row together, because a removal has to change all three consistently. Database locks are
 * kept to short scopes that end before the next command runs.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/registry.h"
#include "core/rt.h"
#include "preview/state.h"
#include "store/db.h"
#include "support/app_env.h"
#include "support/git_repo.h"
#include "support/raw_http.h"
#include "terminal/state.h"
#include "threads/commands.h"
#include "threads/thread.h"

namespace {

namespace fs = std::filesystem;
using types::Json;

// Its first six characters end the branch name that is tried first: with the objective "Fix the
// login" that name is zq/fix-the-login-abc123.
constexpr const char* kRunId = "abc123de-0000-4000-8000-000000000001";

// GoogleTest builds a new fixture object for each test, so this id can be used again in every
// test.
class Threads : public ::testing::Test {
protected:
  Threads() {
    // The busy test inserts a session here and dereferences this pointer, so it has to be set
    // before a test body starts.
    env.app.agents = std::make_shared<agent::Registry>();
    threads::register_commands(env.dispatcher);
    support::GitRepo::env();
  }
  // Fills in the fixture's database and data folder. It stores no row, so commands that look up a
  // run find nothing until stored_copy inserts one. The default objective is where "fix-the-login"
  // in the branch names comes from.
  std::expected<threads::Prepared, std::string>
  prepare(const std::string& id, const fs::path& project, std::string objective = "Fix the login") {
    return threads::prepare("git", *env.app.db, env.app.data_dir, id, project.string(), objective);
  }
  // Prepares a copy of `repo` for `id` and stores its row.
  threads::Thread stored_copy(const std::string& id = kRunId) {
    // ASSERT macros return without a value, so a helper that returns a Thread has to use EXPECT.
    auto made = prepare(id, repo.path());
    EXPECT_TRUE(made) << made.error();
    // Taken after prepare has finished and released on return, so the caller can run commands at
    // once.
    auto db = env.app.db->lock();
    EXPECT_TRUE(threads::insert(db.conn(), made->thread));
    return made->thread;
  }
  // The row must exist, because the result of get is dereferenced unchecked. An empty result means
  // the copy still counts as live; removal keeps the row and sets this time.
  std::optional<std::string> removed_at(const std::string& id) {
    auto db = env.app.db->lock();
    return threads::get(db.conn(), id)->removed_at;
  }
  support::AppEnv env;
  support::GitRepo repo;
};

TEST_F(Threads, ProbeTellsWhetherACopyCanBeMade) {
  // The probes go from the earliest obstacle to the latest: no folder, no repository, no commit,
  // then a usable repository that is first clean and then dirty. A refusal is a normal reply with
  // a reason, not an error.
  const std::string missing = (repo / "missing").string();
  EXPECT_EQ(
      env.call("thread_probe", {{"projectPath", missing}}),
      (Json{{"allowed", false}, {"dirty", false}, {"reason", missing + " is not a folder."}}));
  support::TempDir plain;
  EXPECT_EQ((*env.call("thread_probe", {{"projectPath", plain.path()}}))["reason"],
            "This project is not a git repository, so there is nothing to ship.");
  support::GitRepo empty(false);
  EXPECT_EQ((*env.call("thread_probe", {{"projectPath", empty.path()}}))["reason"],
            "This repository has no commits yet. Make a first commit, then try again.");
  EXPECT_EQ(env.call("thread_probe", {{"projectPath", repo.path()}}),
            (Json{{"allowed", true}, {"dirty", false}, {"reason", nullptr}}));
  // Uncommitted changes set only the dirty flag; a copy may still be made.
  repo.write("README.md", "changed\n");
  EXPECT_EQ(env.call("thread_probe", {{"projectPath", repo.path()}}),
            (Json{{"allowed", true}, {"dirty", true}, {"reason", nullptr}}));
  // With PATH pointing at an empty folder git cannot be found. This has to come last, since the
  // steps above need git.
  support::TempDir bare;
  support::EnvGuard path("PATH", bare.path().string());
  EXPECT_EQ((*env.call("thread_probe", {{"projectPath", repo.path()}}))["reason"],
            "git is not installed (or is not on the PATH).");
}

TEST_F(Threads, PrepareMakesABranchCopyFromHead) {
  // Committed first, because the copy is made from HEAD and would otherwise lack this file.
  repo.write("sub/inner/f.txt", "x");
  repo.commit("sub");
  // Occupies the name prepare tries first, which forces it to choose another suffix.
  repo.git({"branch", "zq/fix-the-login-abc123"});
  // Starting from a subfolder still copies the whole repository: path is the top of the copy,
  // subdir is "sub", and root() joins the two to give the folder the run works in.
  auto made = prepare(kRunId, repo / "sub");
  ASSERT_TRUE(made) << made.error();
  const auto& t = made->thread;
  EXPECT_TRUE(made->created);
  // The stored path is the resolved one, so the expected path is resolved too; a data folder
  // reached through a symbolic link would otherwise not match.
  EXPECT_EQ(t.path, (fs::canonical(env.app.data_dir) / "threads" / kRunId).string());
  EXPECT_EQ(t.subdir, "sub");
  EXPECT_EQ(t.root(), fs::path(t.path) / "sub");
  EXPECT_TRUE(fs::exists(t.root() / "inner/f.txt"));
  EXPECT_EQ(t.repo_root, repo.path().string());
  // git ends its output with a newline, which the stored hash does not have.
  EXPECT_EQ(t.base_sha + "\n", repo.git({"rev-parse", "HEAD"}));
  // The first name was taken: six fresh hexadecimal digits instead.
  ASSERT_TRUE(t.branch.starts_with("zq/fix-the-login-")) << t.branch;
  const std::string suffix = t.branch.substr(std::string("zq/fix-the-login-").size());
  EXPECT_EQ(suffix.size(), 6u);
  EXPECT_NE(suffix, "abc123");
  EXPECT_EQ(suffix.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Asked inside the copy, not the source repository: the new branch must be the one checked out
  // there.
  EXPECT_EQ(repo.git_result({"rev-parse", "--abbrev-ref", "HEAD"}, t.path).out, t.branch + "\n");
}

TEST_F(Threads, PrepareRefusals) {
  // Written but not committed, so the folder exists on disk and is still absent from the last
  // commit.
  repo.write("untracked/f.txt", "x");
  EXPECT_EQ(prepare(kRunId, repo / "untracked").error(),
            "The folder untracked is not in your last commit, so a branch copy would not contain "
            "it. Commit it first, or launch without OWN BRANCH.");
  EXPECT_EQ(prepare("run_1", repo.path()).error(), "Not a usable run id.");
  support::TempDir plain;
  EXPECT_EQ(prepare(kRunId, plain.path()).error(), "OWN BRANCH needs a git repository.");
  // A refused prepare must leave no folder behind under the run id.
  EXPECT_FALSE(fs::exists(env.app.data_dir / "threads" / kRunId));
}

TEST_F(Threads, RemoveOnlyCleanCopiesUnlessForced) {
  const auto t = stored_copy();
  // An untracked file is enough to make the copy count as changed.
  support::write_file(fs::path(t.path) / "work.txt", "unshipped");
  // Without force a changed copy gives an ordinary reply with dirty set, which a caller can tell
  // apart from the errors further down.
  EXPECT_EQ(env.call("thread_remove", {{"runId", kRunId}, {"force", false}}),
            (Json{{"removed", false},
                  {"dirty", true},
                  {"message", "This copy has unshipped changes: ship them or undo them first."}}));
  EXPECT_FALSE(removed_at(kRunId));

  auto info = env.call("thread_info", {{"runId", kRunId}});
  ASSERT_TRUE(info);
  std::vector<std::string> keys;
  for (const auto& [key, value] : info->items())
    keys.push_back(key);
  // Compared as a list, so the order of the keys is checked as well as their names.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"run_id", "repo_root", "subdir", "path", "branch", "base_sha",
                                      "created_at", "removed_at", "root", "removed"}));
  EXPECT_EQ((*info)["removed"], false);

  EXPECT_EQ(env.call("thread_remove", {{"runId", kRunId}, {"force", true}}),
            (Json{{"removed", true},
                  {"dirty", false},
                  {"message", fmt::format("Copy removed. The branch {} is still in your "
                                          "repository.",
                                          t.branch)}}));
  EXPECT_FALSE(fs::exists(t.path));
  // Removal deletes the folder but keeps the branch, so work committed in the copy can still be
  // reached from the repository.
  EXPECT_NE(repo.git({"branch", "--list", t.branch}), "");
  EXPECT_TRUE(removed_at(kRunId));
  // The row outlives the copy, which is how a second removal gets a different error from an
  // unknown run. For an unknown run thread_info answers null instead of failing.
  EXPECT_EQ(env.call("thread_remove", {{"runId", kRunId}, {"force", true}}).error(),
            "This copy was already removed.");
  EXPECT_EQ(env.call("thread_remove", {{"runId", "none"}, {"force", true}}).error(),
            "This run has no branch copy.");
  EXPECT_EQ(env.call("thread_info", {{"runId", "none"}}), Json(nullptr));
}

// Over 8 MiB of status (36,000 untracked files with long names) is still a
// copy with changes: refused unless forced, and removed when forced.
TEST_F(Threads, ACopyWithALargeUntrackedTreeIsRemovable) {
  const auto t = stored_copy();
  const fs::path many = fs::path(t.path) / "many";
  fs::create_directories(many);
  // 236 letters and five digits make names of 241 characters. Times 36,000 that is 8,676,000 bytes
  // of names alone, above the 8,388,608 bytes of 8 MiB.
  const std::string name(236, 'n');
  for (int i = 0; i < 36'000; ++i)
    support::write_file(many / fmt::format("{}{:05}", name, i), "");
  EXPECT_EQ(env.call("thread_remove", {{"runId", kRunId}, {"force", false}}),
            (Json{{"removed", false},
                  {"dirty", true},
                  {"message", "This copy has unshipped changes: ship them or undo them first."}}));
  EXPECT_TRUE(fs::exists(many));
  EXPECT_EQ(env.call("thread_remove", {{"runId", kRunId}, {"force", true}}).value()["removed"],
            true);
  EXPECT_FALSE(fs::exists(t.path));
}

TEST_F(Threads, RemoveACopyGoneOrNotOurs) {
  const auto t = stored_copy();
  // The folder vanishes without the app's doing. Removal then succeeds even without force and
  // marks the row, so the run does not stay listed with a live copy.
  fs::remove_all(t.path);
  EXPECT_EQ((*env.call("thread_remove", {{"runId", kRunId}, {"force", false}}))["message"],
            "The copy's folder was already gone.");
  EXPECT_TRUE(removed_at(kRunId));

  // A live row whose path is the user's own repository. The row alone must not be enough to delete
  // a folder, not even with force.
  auto foreign = t;
  foreign.run_id = "foreign";
  foreign.path = repo.path().string();
  foreign.removed_at.reset();
  {
    // The lock sits in its own block so that it is released before the command below uses the
    // database.
    auto db = env.app.db->lock();
    ASSERT_TRUE(threads::insert(db.conn(), foreign));
  }
  EXPECT_EQ(env.call("thread_remove", {{"runId", "foreign"}, {"force", true}}).error(),
            fmt::format("Refusing to remove {}: it is not a copy made by Corvanthis.",
                        repo.path().string()));
  EXPECT_TRUE(fs::exists(repo / "README.md"));
}

TEST_F(Threads, ABusyCopyIsNotRemovedAndItsTerminalsCloseAfterRemoval) {
  const auto t = stored_copy();
  // A live session whose project is the copy makes the copy busy. Force overrides unshipped
  // changes but not a running session.
  auto session = agent::Session::create("live", {.project_path = t.path}, t.path, nullptr);
  env.app.agents->insert(session);
  EXPECT_EQ(env.call("thread_remove", {{"runId", kRunId}, {"force", true}}).error(),
            "A run is still working in this copy. Stop it first.");
  // Overlap counts in both directions: a folder inside the session's folder is busy, and so is a
  // folder that contains it.
  EXPECT_TRUE(threads::busy_in(*env.app.agents, fs::path(t.path) / "deeper"));
  EXPECT_TRUE(threads::busy_in(*env.app.agents, fs::path(t.path).parent_path()));
  EXPECT_FALSE(threads::busy_in(*env.app.agents, repo.path()));
  // Once its state is "done" the session no longer blocks removal, which the forced removal below
  // depends on.
  session->emit(types::AgentEvent::Status{.state = "done"});

  // Real login shells, one inside the copy and one beside it; a quiet home so
  // no profile slows their start.
  support::TempDir home("corvanthis-threads-home");
  support::EnvGuard home_guard("HOME", home.path().string());
  support::EnvGuard shell_guard("SHELL", "/bin/sh");
  fs::create_directories(fs::path(t.path) / "src");
  // This sibling's path begins with the copy's full path as text. A plain prefix comparison would
  // take it for part of the copy and close its terminal too.
  fs::create_directories(t.path + "-other");
  auto terminals = std::make_shared<terminal::State>();
  auto quiet = [](const types::Json&) {};
  auto inside = terminals->open(fs::path(t.path) / "src", 24, 80, quiet);
  auto elsewhere = terminals->open(t.path + "-other", 24, 80, quiet);
  ASSERT_TRUE(inside && elsewhere);
  // Registered before the removal, so that the command can reach the terminals it has to close.
  env.registry.manage(terminals);
  ASSERT_TRUE(env.call("thread_remove", {{"runId", kRunId}, {"force", true}}));
  EXPECT_FALSE(terminals->get(inside->id));
  EXPECT_TRUE(terminals->get(elsewhere->id));
  EXPECT_EQ(terminals->size(), 1u);
}

TEST_F(Threads, AFailedStartDiscardsOnlyACopyItMade) {
  const auto t = stored_copy();
  // The last argument names the run to continue. Its copy is reused under the new run id with the
  // same path, and created is false because nothing new was made.
  auto reused = threads::prepare("git", *env.app.db, env.app.data_dir, "next", repo.path().string(),
                                 "o", std::string(kRunId));
  ASSERT_TRUE(reused) << reused.error();
  EXPECT_FALSE(reused->created);
  EXPECT_EQ(reused->thread.run_id, "next");
  EXPECT_EQ(reused->thread.path, t.path);
  support::write_file(fs::path(t.path) / "half-done.txt", "x");
  // The last argument tells whether this start made the copy. With false the folder and row stay
  // as they are; with true the copy goes, even though it holds a half-done file.
  threads::discard(env.app, t, false);
  EXPECT_TRUE(fs::exists(t.path));
  EXPECT_FALSE(removed_at(kRunId));
  threads::discard(env.app, t, true);
  EXPECT_FALSE(fs::exists(t.path));
  EXPECT_TRUE(removed_at(kRunId));
  // A continuing run reuses a live copy and is refused a removed one.
  EXPECT_EQ(threads::prepare("git", *env.app.db, env.app.data_dir, "next", repo.path().string(),
                             "o", std::string(kRunId))
                .error(),
            fmt::format("This run's copy was removed, so it cannot continue. Its branch {} is "
                        "still in your repository.",
                        t.branch));
}

TEST_F(Threads, WhereARunWorks) {
  support::TempDir project;
  // Without a run id, or with an id that has no row, the given path comes back unchanged, spaces
  // included.
  EXPECT_EQ(threads::effective_path(env.app, std::nullopt, " rel/p "), " rel/p ");
  EXPECT_EQ(threads::effective_path(env.app, "arena:1", "x"), "x");
  EXPECT_EQ(threads::effective_path(env.app, "no-row", "x"), "x");
  const auto t = stored_copy();
  EXPECT_EQ(threads::effective_path(env.app, kRunId, "x"), t.path);
  {
    auto db = env.app.db->lock();
    // Unlike effective_path, the fallback here is resolved to its canonical form.
    EXPECT_EQ(threads::effective_root(db.conn(), "no-row", project.path().string()),
              fs::canonical(project.path()));
    // Marks by path, not by run id. effective_root must then fail and not fall back to the given
    // "x", or the run would go on in another folder.
    threads::mark_removed(db.conn(), t.path);
    EXPECT_EQ(threads::effective_root(db.conn(), kRunId, "x").error(),
              fmt::format("This run's copy was removed. Its branch {} is still in your repository.",
                          t.branch));
  }
  const fs::path root = fs::canonical(env.app.data_dir / "threads");
  // Only a direct child of the threads folder may be removed. Refused are a relative path, one
  // with ".." even though it would resolve to a direct child, the threads folder itself, a deeper
  // path and an empty one.
  for (const std::string& path : {std::string("relative/x"), (root / "a/../b").string(),
                                  root.string(), (root / "a/b").string(), std::string()})
    EXPECT_FALSE(threads::check_removable(env.app.data_dir, path)) << path;
  // No folder "id" was created, so a well-formed path passes whether or not it exists.
  EXPECT_EQ(threads::check_removable(env.app.data_dir, (root / "id").string()), root / "id");
}

TEST_F(Threads, RemovingACopyStopsItsPreviewServer) {
  const auto t = stored_copy();
  support::write_file(t.root() / "index.html", "page");
  rt::Runtime runtime;
  env.app.preview = preview::State::create(runtime);
  auto base = env.app.preview->ensure(t.root(), std::nullopt);
  ASSERT_TRUE(base) << base.error();
  ASSERT_TRUE((*env.call("thread_remove", {{"runId", kRunId}, {"force", true}}))["removed"]);
  // Both views must agree: nothing is listed as served, and the old port refuses connections.
  EXPECT_TRUE(env.app.preview->served().empty());
  EXPECT_TRUE(support::refuses(support::url_port(*base)));
  // The runtime is a local and is destroyed before the fixture's members, so the preview state
  // created on it has to be released first.
  env.app.preview.reset();
}

} // namespace
