/*
 * Follows a request through its whole course: derive turns a Req into a Plan or a refusal, and
 * execute carries the plan out as commit, push and pull request steps. The tests run real git
 * against a throwaway repository, with a bare remote and a fake forge where a push or pull request
 * is needed. Within a test, the repository and the database are shared between runs, so the order
 * of calls matters: a second derive sees the commit and the record that the first run left. The
 * staging test at the end stands outside the fixture and holds each way of staging to the index
 * that git add leaves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <sys/stat.h>

#include <fmt/format.h>

#include "ship/derive.h"
#include "ship/execute.h"
#include "ship/store.h"
#include "support/git_repo.h"
#include "support/ship_remote.h"

namespace {

namespace fs = std::filesystem;
using ship::core::Plan;
using ship::core::Req;

class Derive : public ::testing::Test {
protected:
  // The schema is ensured on the bare connection before that connection is moved into the Db;
  // after the move it must not be used here. The two files are written but not added, so a default
  // request finds two untracked files to commit.
  Derive() {
    auto connection = store::sqlite::Connection::open(dir / "db.sqlite");
    EXPECT_TRUE(connection);
    EXPECT_TRUE(ship::store::ensure(*connection));
    db = std::make_unique<::store::Db>(std::move(*connection));
    repo.write("a.txt", "a\n");
    repo.write("b.txt", "b\n");
  }
  // Gives a request that derives cleanly as a commit, so that a test changes just the field it is
  // about. Amend, draft and base stay at their defaults, and the branch is one that does not exist
  // yet.
  Req req(std::string action = "commit", std::vector<std::string> files = {"a.txt", "b.txt"}) {
    Req r;
    r.project_path = repo.path().string();
    r.files = std::move(files);
    r.branch = "zq/fix-login";
    r.message = "Fix the login";
    r.pr_title = "Fix the login";
    r.pr_body = "Body";
    r.action = std::move(action);
    return r;
  }
  std::expected<Plan, std::string> derive(const Req& r) {
    return ship::core::derive(tools, *db, r);
  }
  // Derives and executes in one go under the request's own run key. For the default request that
  // key is "path:" followed by the repository path, as the stored record shows in
  // CommitThenPushThenNothingLeft.
  ship::core::Outcome run(const Req& r) {
    auto plan = derive(r);
    EXPECT_TRUE(plan) << plan.error();
    return ship::core::execute(tools, *db, *plan, ship::core::run_key(r), r.via);
  }
  // The support helper returns git's output untrimmed, unlike ship::core::git, so taking 40
  // characters drops the line feed after the id.
  std::string head() { return repo.git({"rev-parse", "HEAD"}).substr(0, 40); }

  // Must stay declared before db: members are destroyed in reverse order, so the database is
  // closed before its folder goes.
  support::TempDir dir;
  std::unique_ptr<::store::Db> db;
  support::GitRepo repo;
  // Left changeable so that a test can put another git in place between deriving and executing, as
  // UnselectedFileStagedDuringStagingStopsTheCommit does.
  ship::core::Tools tools;
};

// Every case gets a fresh request but shares one repository, so what a case does there carries on
// into later ones: the topic branch stays, while staged files are cleared at the end of each
// round. A new case that changes the repository must not disturb the cases after it.
TEST_F(Derive, Refusals) {
  struct Case {
    std::function<void(const support::GitRepo&, Req&)> set;
    std::string error;
  };
  // Actions are matched exactly: "PR" and " pr" are both refused, although a branch name with
  // blanks around it is trimmed and accepted.
  const std::vector<Case> cases = {
      {[](const support::GitRepo&, Req& r) { r.action = "PR"; }, "Unknown action \"PR\"."},
      {[](const support::GitRepo&, Req& r) { r.action = " pr"; }, "Unknown action \" pr\"."},
      {[](const support::GitRepo& g, Req& r) {
         // An existing branch is refused when HEAD is elsewhere. Naming the current branch is
         // fine, as CommitPlanIsDeterministic shows with main.
         g.git({"branch", "topic"});
         r.branch = "topic";
       },
       "A branch named topic already exists. Pick another name, or switch to it first."},
      {[](const support::GitRepo&, Req& r) { r.branch = "HEAD"; },
       "\"HEAD\" is not a usable branch name (it must not be a number, start with refs/, heads/, "
       "tags/, remotes/ or a remote's name, or contain @)."},
      {[](const support::GitRepo&, Req& r) {
         r.files = {"a.txt", "../x"};
       },
       "Refusing ../x: it is outside the repository."},
      {[](const support::GitRepo&, Req& r) { r.files = {}; }, "Tick at least one file to ship."},
      {[](const support::GitRepo&, Req& r) { r.message = "  "; }, "The commit message is empty."},
      {[](const support::GitRepo&, Req& r) { r.files = {"README.md"}; },
       "README.md has no changes to commit."},
      {[](const support::GitRepo& g, Req&) {
         // The file x is staged but not among the ticked files, so committing the index would
         // carry it along.
         g.write("x", "x\n");
         g.git({"add", "x"});
       },
       "You already have staged changes that are not part of this ship (x). Unstage them (git "
       "restore --staged) or tick them, so Ship never commits someone else's staged work."},
      {[](const support::GitRepo&, Req& r) { r.action = "push"; },
       "This repository has no remote named \"origin\", so it cannot be pushed."},
      {[](const support::GitRepo&, Req& r) {
         // The branch is set to the current one so that the request gets past the branch check of
         // the next case and is refused for who made the commit.
         r.amend = true;
         r.branch = "main";
       },
       "The last commit was not made by Ship, so it cannot be amended."},
      {[](const support::GitRepo&, Req& r) { r.amend = true; },
       "Amending needs the branch the last commit is on."},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Req r = req();
    cases[i].set(repo, r);
    auto plan = derive(r);
    // The "<plan>" marker makes an unexpected success show up as a text mismatch, and the index
    // tells which case it was.
    EXPECT_EQ(plan ? std::string("<plan>") : plan.error(), cases[i].error) << i;
    // Unstages whatever the case added. Without this, x would stay staged and the later cases
    // could be refused for stray staged work instead of their own reason.
    repo.git({"reset", "-q"});
  }
  support::GitRepo empty(false);
  Req r = req();
  r.project_path = empty.path().string();
  EXPECT_EQ(derive(r).error(),
            "This repository has no commits yet. Make a first commit, then try again.");
}

TEST_F(Derive, StrayStagedPathsNameTheFirstFive) {
  for (const char* name : {"s1", "s2", "s3", "s4", "s5", "s6"}) {
    repo.write(name, "x\n");
    repo.git({"add", name});
  }
  // Six stray files are staged and five are named. The closing bracket right after s5 proves that
  // s6 is left out.
  EXPECT_NE(derive(req()).error().find("(s1, s2, s3, s4, s5)"), std::string::npos);
}

// README.md is changed on both sides of the merge, which leaves it unmerged. The request ticks
// a.txt and b.txt and not the conflicted file, yet it is still refused.
TEST_F(Derive, ConflictAnywhereRefuses) {
  repo.git({"switch", "-q", "-c", "side"});
  repo.write("README.md", "side\n");
  repo.commit("side");
  repo.git({"switch", "-q", "main"});
  repo.write("README.md", "main\n");
  repo.commit("main");
  EXPECT_NE(repo.git_result({"merge", "-q", "side"}).exit_code, 0);
  EXPECT_EQ(derive(req()).error(), "README.md has an unresolved merge conflict. Resolve it first.");
}

TEST_F(Derive, CommitPlanIsDeterministic) {
  // The three entries come down to two: "./a.txt" is cleaned to "a.txt" and then dropped as a
  // duplicate, which is why the summary counts 2 files.
  Req r = req("commit", {"a.txt", "./a.txt", "b.txt"});
  r.branch = "  zq/fix-login ";
  auto plan = derive(r);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->files, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(plan->branch, "zq/fix-login");
  EXPECT_TRUE(plan->new_branch);
  EXPECT_EQ(plan->summary, "Commit 2 files to new branch zq/fix-login.");
  EXPECT_EQ(plan->pr, "none");
  // A plain commit without a remote leaves the remote fields empty, and no earlier commits are
  // listed.
  EXPECT_TRUE(plan->remote_url.empty() && plan->remote_fp.empty() && plan->earlier.empty());
  EXPECT_EQ(plan->head, head());
  EXPECT_EQ(plan->hash, ship::core::plan_hash(*plan));
  // Deriving twice from an unchanged repository must give the same serialised plan, byte for byte.
  EXPECT_EQ(ship::core::write(*derive(r)), ship::core::write(*plan));
  repo.write("a.txt", "edited\n");
  // The hash covers file contents as well as names: the same request over an edited a.txt must no
  // longer match the earlier plan.
  EXPECT_NE(derive(r)->hash, plan->hash);
  r.branch = "main";
  EXPECT_FALSE(derive(r)->new_branch);
}

TEST_F(Derive, CommitThenPushThenNothingLeft) {
  support::ShipRemote remote(repo);
  auto first = run(req("push"));
  ASSERT_FALSE(first.error) << *first.error;
  ASSERT_EQ(first.steps.size(), 2u);
  EXPECT_EQ(first.steps[0].name, "commit");
  // The step shows the first 8 characters of the commit id, while the outcome and the record carry
  // all 40.
  EXPECT_EQ(first.steps[0].detail, head().substr(0, 8));
  EXPECT_EQ(first.steps[1].detail, "origin/zq/fix-login");
  EXPECT_EQ(remote.bare_branch("zq/fix-login"), head());
  // Shipping to a new branch also leaves the user on that branch.
  EXPECT_EQ(repo.git({"rev-parse", "--abbrev-ref", "HEAD"}), "zq/fix-login\n");
  {
    // The inner block lets go of the lock before derive and execute are handed the same Db again.
    auto guard = db->lock();
    auto record = ship::store::by_commit(guard.conn(), repo.path().string(), head());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pushed_sha, head());
    EXPECT_EQ(record->run_key, "path:" + repo.path().string());
  }
  // The same request now finds its files unchanged. Since HEAD is the commit Ship made for it, the
  // plan keeps that commit instead of refusing as it does for README.md in Refusals.
  auto again = derive(req("push"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->commit);
  EXPECT_TRUE(again->summary.starts_with("Keep the commit already made on branch zq/fix-login"))
      << again->summary;
  // The kept commit belongs to this ship, so it must not be listed among the earlier ones that
  // would go along.
  EXPECT_TRUE(again->earlier.empty());
  // Executing such a plan still reports both steps, each as already done, and still fills in
  // commit_sha, so a caller can treat a repeat like a first run.
  auto second = ship::core::execute(tools, *db, *again, "k", std::nullopt);
  ASSERT_EQ(second.steps.size(), 2u);
  EXPECT_EQ(second.steps[0].detail, "already committed");
  EXPECT_EQ(second.steps[1].detail, "already pushed");
  EXPECT_EQ(second.commit_sha, head());
}

TEST_F(Derive, OnlyTheCommitAndThePushRunTheUsersHooks) {
  support::ShipRemote remote(repo);
  support::TempDir marks("ship-trap");
  const fs::path log = marks / "ran";
  // Sets hooks that leave their names in the log, one to a line, so the log tells which of them
  // git ran.
  repo.trap(log);
  auto outcome = run(req("push"));
  ASSERT_FALSE(outcome.error) << *outcome.error;
  // If no hook ran, the log does not exist; the empty text then lets the searches below fail with
  // a readable message.
  const std::string ran = fs::exists(log) ? support::read_file(log) : "";
  for (const char* hook : {"pre-commit\n", "post-commit\n", "pre-push\n"})
    EXPECT_NE(ran.find(hook), std::string::npos) << hook << ran;
  // The switch to the new branch and the inspections run none, and no call
  // runs the monitor.
  EXPECT_EQ(ran.find("post-checkout"), std::string::npos) << ran;
  EXPECT_EQ(ran.find("fsmonitor"), std::string::npos) << ran;
}

TEST_F(Derive, AFailedPushKeepsTheCommitAndItsRecord) {
  support::ShipRemote remote(repo);
  // The hook runs in the bare remote and turns the push down. What it prints travels back through
  // git to the client, so the token in it tests that the error text is masked on its way out.
  support::write_file(remote.bare() / "hooks" / "pre-receive",
                      "#!/bin/sh\necho 'rejected: token ghp_secret123' >&2\nexit 1\n");
  ::chmod((remote.bare() / "hooks" / "pre-receive").c_str(), 0755);
  auto outcome = run(req("pr"));
  // A pull request would make three steps, commit, push and pull request. The failed push ends the
  // run, so the third is not reported at all.
  ASSERT_EQ(outcome.steps.size(), 2u);
  EXPECT_EQ(outcome.steps[0].state, "done");
  EXPECT_EQ(outcome.steps[1].state, "failed");
  ASSERT_TRUE(outcome.error);
  EXPECT_NE(outcome.error->find("rejected: token [redacted]"), std::string::npos) << *outcome.error;
  EXPECT_EQ(outcome.commit_sha, head());
  EXPECT_FALSE(outcome.pr);
  auto guard = db->lock();
  auto record = ship::store::by_commit(guard.conn(), repo.path().string(), head());
  ASSERT_TRUE(record);
  // The record is kept although the push failed, and its empty pushed_sha tells that the commit
  // has not reached the remote.
  EXPECT_FALSE(record->pushed_sha);
  // The forge must not have received a request to create a pull request for a branch that was
  // never pushed.
  EXPECT_TRUE(remote.forge().last_variables("PullRequestCreate").is_null());
}

TEST_F(Derive, AmendForcePushesWithALease) {
  support::ShipRemote remote(repo);
  // This commit stays local. The remote therefore has no such branch when the amend is planned
  // below.
  ASSERT_FALSE(run(req("commit")).error);
  repo.write("a.txt", "again\n");
  Req r = req("push", {"a.txt"});
  r.amend = true;
  auto plan = derive(r);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_TRUE(plan->amend && plan->force_with_lease);
  // The lease holds the remote branch to the state seen while planning. An empty id stands for a
  // branch that does not exist there, which the summary puts as "absent".
  EXPECT_EQ(plan->expected_sha, "");
  EXPECT_NE(plan->summary.find("only if it still is absent"), std::string::npos);
  const std::string before = head();
  auto outcome = ship::core::execute(tools, *db, *plan, "k", std::nullopt);
  ASSERT_FALSE(outcome.error) << *outcome.error;
  // Amending replaces the commit, so HEAD must have a new id, and the remote must end up on that
  // new one.
  EXPECT_NE(head(), before);
  EXPECT_EQ(outcome.steps[0].detail, "amended " + head().substr(0, 8));
  EXPECT_EQ(remote.bare_branch("zq/fix-login"), head());
}

TEST_F(Derive, PullRequestChecks) {
  Req r = req("pr");
  {
    // A remote given as a local folder can be pushed to but has no owner and repository to open a
    // pull request in.
    support::GitRepo plain_origin;
    repo.git({"remote", "add", "origin", plain_origin.path().string()});
    EXPECT_EQ(derive(r).error(),
              "Pull requests need origin to be an address like https://github.com/owner/repo, "
              "and it is not. Commit and push still work.");
    EXPECT_EQ(std::string("Pull requests need origin to be an address like "
                          "https://github.com/owner/repo, and it is not. Commit and push still "
                          "work.")
                  .size(),
              121u);
    // Frees the name origin for ShipRemote, which sets up its own remote below.
    repo.git({"remote", "remove", "origin"});
  }
  support::ShipRemote remote(repo, /*signed_in=*/false);
  EXPECT_EQ(derive(r).error(),
            "GitHub CLI is not signed in. Run: gh auth login --hostname github.localhost");
  // The remote is still signed out here, but a gh that cannot be run is reported as not installed
  // and not as signed out.
  ship::core::Tools no_gh{.git = "git", .gh = "no-such-gh"};
  EXPECT_EQ(ship::core::derive(no_gh, *db, r).error(),
            "GitHub CLI (gh) is not installed. Run: brew install gh");
  // Both base errors appear while gh is still signed out, so the base is checked before the
  // sign-in. Moving the sign-in check ahead of it would change these answers.
  r.base = "zq/fix-login";
  EXPECT_EQ(derive(r).error(),
            "The pull request's base is the same as its branch. Pick another base.");
  r.base = "nope";
  EXPECT_EQ(derive(r).error(), "The base branch nope does not exist here.");
}

TEST_F(Derive, PullRequestCreateThenUpdate) {
  support::ShipRemote remote(repo);
  auto plan = derive(req("pr"));
  ASSERT_TRUE(plan) << plan.error();
  // No pull request is open for the branch yet, so the plan creates one. Its base was left unset
  // in the request and comes out as main.
  EXPECT_EQ(plan->pr, "create");
  EXPECT_EQ(plan->repo, "github.localhost/o/r");
  EXPECT_EQ(plan->base, "main");
  auto outcome = ship::core::execute(tools, *db, *plan, "k", std::nullopt);
  ASSERT_FALSE(outcome.error) << *outcome.error;
  ASSERT_EQ(outcome.steps.size(), 3u);
  EXPECT_EQ(outcome.steps[2].detail, "#1 http://github.localhost/o/r/pull/1");
  // The whole value is compared, so the draft flag, state and base are checked along with the
  // number and address.
  EXPECT_EQ(outcome.pr, (ship::core::Pr{.number = 1,
                                        .url = "http://github.localhost/o/r/pull/1",
                                        .is_draft = false,
                                        .state = "OPEN",
                                        .base = "main"}));
  // What gh's PullRequestCreate carried.
  EXPECT_EQ(remote.forge().pulls(),
            (std::vector<support::FakeForge::Pull>{{.number = 1,
                                                    .head = "zq/fix-login",
                                                    .base = "main",
                                                    .title = "Fix the login",
                                                    .body = "Body"}}));

  // The pull request from the first run is still open, so the same branch now leads to an update
  // of #1. The file is changed again so that there is something new to commit.
  Req update = req("pr");
  update.draft = true;
  repo.write("a.txt", "more\n");
  update.files = {"a.txt"};
  auto second = derive(update);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->pr, "update");
  EXPECT_EQ(second->pr_number, 1u);
  // pr_ready has three states: false turns the pull request into a draft, true marks it ready, and
  // unset leaves its draft state alone.
  EXPECT_EQ(second->pr_ready, false);
  // The base is already main, so no move is planned and the field stays unset.
  EXPECT_FALSE(second->pr_set_base);
  auto updated = ship::core::execute(tools, *db, *second, "k", std::nullopt);
  ASSERT_FALSE(updated.error) << *updated.error;
  EXPECT_TRUE(updated.pr->is_draft);
  const auto names = remote.forge().operation_names();
  const auto edit = std::find(names.begin(), names.end(), "PullRequestUpdate");
  ASSERT_NE(edit, names.end());
  // The search starts at the update and not at the beginning of the list, which proves that the
  // text is edited before the pull request becomes a draft.
  EXPECT_NE(std::find(edit, names.end(), "ConvertPullRequestToDraft"), names.end());
  EXPECT_TRUE(remote.forge().last_variables("PullRequestReadyForReview").is_null());
  EXPECT_TRUE(remote.forge().pulls()[0].draft);
  {
    auto guard = db->lock();
    auto record = ship::store::by_commit(guard.conn(), repo.path().string(), head());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pr_number, 1);
    // The record stores the draft state too, so it must follow the change that was made on the
    // forge.
    EXPECT_TRUE(record->pr_draft);
  }
  // Going back from draft is the opposite case: the plan must say true, and the ready request that
  // was absent above must now reach the forge.
  update.draft = false;
  repo.write("a.txt", "more still\n");
  auto ready = derive(update);
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(ready->pr_ready, true);
  ASSERT_FALSE(ship::core::execute(tools, *db, *ready, "k", std::nullopt).error);
  EXPECT_FALSE(remote.forge().last_variables("PullRequestReadyForReview").is_null());
  EXPECT_FALSE(remote.forge().pulls()[0].draft);
}

TEST_F(Derive, PullRequestUpdateMovesTheBase) {
  support::ShipRemote remote(repo);
  // Puts a develop branch on the remote, at the same commit as main, for the pull request opened
  // next to point at.
  repo.git({"push", "-q", "origin", "main:develop"});
  // This pull request is opened on the forge directly and not by Ship; derive has to find it by
  // its head branch.
  remote.forge().open({.head = "zq/fix-login", .base = "develop", .title = "Old"});
  auto plan = derive(req("pr"));
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->pr, "update");
  EXPECT_EQ(plan->pr_number, 1u);
  // The request names no base, so main is wanted; the open pull request has develop, and the
  // difference becomes a planned move.
  EXPECT_EQ(plan->pr_set_base, "main");
  EXPECT_FALSE(plan->pr_ready);
  EXPECT_NE(plan->summary.find("update the open PR #1 in github.localhost/o/r, move its base to "
                               "main."),
            std::string::npos)
      << plan->summary;
  auto outcome = ship::core::execute(tools, *db, *plan, "k", std::nullopt);
  ASSERT_FALSE(outcome.error) << *outcome.error;
  EXPECT_EQ(outcome.pr->base, "main");
  const auto update = remote.forge().last_variables("PullRequestUpdate");
  EXPECT_EQ(update["input"]["baseRefName"], "main");
  EXPECT_EQ(update["input"]["title"], "Fix the login");
  // No draft change was asked: gh pr ready never ran.
  const auto names = remote.forge().operation_names();
  // Adds up both kinds of draft change, so a single zero rules out each of them.
  EXPECT_EQ(std::count(names.begin(), names.end(), "ConvertPullRequestToDraft") +
                std::count(names.begin(), names.end(), "PullRequestReadyForReview"),
            0);
  EXPECT_EQ(remote.forge().pulls()[0].title, "Fix the login");
}

TEST_F(Derive, UnselectedFileStagedDuringStagingStopsTheCommit) {
  // A git that also stages README.md whenever it stages the selection.
  const fs::path wrapper = dir / "git";
  // The blanks around $* let update-index match as a whole word wherever it stands among the
  // arguments. Every call is then handed to the real git by its full path, so the wrapper does not
  // start itself.
  support::write_file(wrapper, "#!/bin/sh\ncase \" $* \" in *\" update-index \"*) echo sneaky "
                               ">>README.md; /usr/bin/git add README.md;; esac\n"
                               "exec /usr/bin/git \"$@\"\n");
  ::chmod(wrapper.c_str(), 0755);
  auto plan = derive(req("commit", {"a.txt"}));
  ASSERT_TRUE(plan) << plan.error();
  // The plan was made with the ordinary git, so README.md was clean at that time. It becomes
  // staged while execute runs, and the check after staging must catch it.
  tools.git = wrapper.string();
  const std::string before = head();
  auto outcome = ship::core::execute(tools, *db, *plan, "k", std::nullopt);
  EXPECT_EQ(outcome.error, "README.md is staged but was not selected. Nothing was committed.");
  EXPECT_FALSE(outcome.commit_sha);
  EXPECT_EQ(head(), before);
  // The index is emptied of both a.txt and README.md, so the next attempt is not refused for
  // staged files that the user never added.
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");
  // HEAD is back on main and the new branch is gone.
  EXPECT_EQ(repo.git({"rev-parse", "--abbrev-ref", "HEAD"}), "main\n");
  EXPECT_EQ(repo.git({"branch", "--list", "zq/fix-login"}), "");
}

TEST_F(Derive, WithoutAnIdentityNothingIsPlanned) {
  // Git does not accept an empty author name, so the identity is missing whatever the machine's
  // own configuration says.
  support::EnvGuard name("GIT_AUTHOR_NAME", "");
  EXPECT_EQ(derive(req()).error(),
            "Git does not know who you are, so it cannot commit. Set user.name and user.email "
            "(git config --global user.name \"Your Name\" and git config --global user.email "
            "\"you@example.com\"), then try again.");
  EXPECT_EQ(repo.git({"branch", "--list", "zq/*"}), "");
}

TEST_F(Derive, AFailedCommitLeavesTheRepositoryAsItWas) {
  // A hook that refuses, on a branch and on a detached HEAD.
  support::write_file(repo / ".git/hooks/pre-commit", "#!/bin/sh\necho hook says no >&2\nexit 1\n");
  ::chmod((repo / ".git/hooks/pre-commit").c_str(), 0755);
  // Both rounds use the same repository and branch name. The second can derive only if the first
  // removed zq/hooked again, since an existing branch is refused when HEAD is elsewhere.
  for (const bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "on main");
    if (detached) repo.git({"switch", "-q", "--detach"});
    Req r = req();
    r.branch = "zq/hooked";
    const std::string before = head();
    auto outcome = run(r);
    ASSERT_TRUE(outcome.error);
    EXPECT_NE(outcome.error->find("hook says no"), std::string::npos) << *outcome.error;
    ASSERT_EQ(outcome.steps.size(), 1u);
    // The one step reported is the failed commit, and it carries the same text as the outcome's
    // error.
    EXPECT_EQ(outcome.steps[0].detail, *outcome.error);
    EXPECT_EQ(head(), before);
    // symbolic-ref fails when HEAD is detached, so a non-zero exit is expected in just that round:
    // a detached HEAD must come back detached and not on some branch.
    EXPECT_EQ(repo.git_result({"symbolic-ref", "-q", "HEAD"}).exit_code != 0, detached);
    if (!detached) {
      EXPECT_EQ(repo.git({"symbolic-ref", "--short", "HEAD"}), "main\n");
    }
    EXPECT_EQ(repo.git({"branch", "--list", "zq/hooked"}), "");
    // Both files are untracked again, so the staging done before the hook refused has been undone
    // while their contents stay in place.
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "?? a.txt\n?? b.txt\n");
  }
}

TEST_F(Derive, SelectionsPastTheArgumentLimit) {
  // 10,000 new files under a 200-character folder: about 2 MB of paths, more
  // than one command line holds.
  const std::string folder = std::string(200, 'd');
  std::vector<std::string> files;
  fs::create_directories(repo / folder);
  for (int i = 0; i < 10'000; ++i) {
    files.push_back(fmt::format("{}/f{}.txt", folder, i));
    support::write_file(repo / files.back(), fmt::format("{}\n", i));
  }
  auto outcome = run(req("commit", files));
  ASSERT_FALSE(outcome.error) << *outcome.error;
  EXPECT_EQ(repo.git({"status", "--porcelain", "--", folder}), "");
  // The empty format leaves out the commit header, so each line is one file and counting line
  // feeds counts the files that were committed.
  const std::string listed = repo.git({"show", "--name-only", "--format=", "HEAD"});
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 10'000);
}

TEST_F(Derive, ListingsPastEightMebibytesStillPlan) {
  // 11,000 staged files about 820 bytes deep: git's status and staged
  // listings each pass 8 MiB.
  std::string folder;
  // Four folders of 200 letters and a slash make 804 bytes, split up because common file systems
  // limit a single name to 255 bytes. With the file name that is some 813 bytes, and 11,000 of
  // them make about 8.9 million against the limit of 8,388,608.
  for (char c : {'p', 'q', 'r', 's'})
    folder += std::string(200, c) + "/";
  std::vector<std::string> files;
  for (int i = 0; i < 11'000; ++i) {
    files.push_back(fmt::format("{}f{}.txt", folder, i));
    support::write_file(repo / files.back(), fmt::format("{}\n", i));
  }
  repo.git({"add", "--", folder});
  auto plan = derive(req("commit", files));
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->blobs.size(), files.size());
  // Compares the first, a middle and the last file with git's own hash, which shows that ids and
  // paths stay in step across the long listing without starting git 11,000 times.
  for (const std::size_t i : {0, 5'000, 10'999}) {
    const std::string id = repo.git({"hash-object", "--", files[i]});
    EXPECT_EQ(plan->blobs[i], fmt::format("{}:{}", files[i], id.substr(0, id.size() - 1)));
  }
}

TEST_F(Derive, AStagingFailureNamesTheFirstBadPath) {
  for (const char* folder : {"d1", "d2"})
    repo.write(fmt::format("{}/x", folder), "x\n");
  // Calls the staging directly, without derive's checks, so that the two folders reach git. Both
  // are bad and the error names d1 alone, the first in the order given.
  auto staged = ship::core::stage_and_commit(tools, repo.path(), {"a.txt", "d1", "d2", "b.txt"},
                                             "Message", false);
  EXPECT_EQ(staged.error(), "error: d1: is a directory - add files inside instead\n"
                            "fatal: Unable to process path d1");
}

TEST_F(Derive, DeletedTrackedFileIsRemovedFromTheIndex) {
  repo.commit("ab");
  fs::remove(repo / "a.txt");
  auto plan = derive(req("commit", {"a.txt"}));
  ASSERT_TRUE(plan) << plan.error();
  // A file that is gone has no content to hash, so its fingerprint is the word "deleted"; the plan
  // still covers it, and a file that came back would no longer match.
  EXPECT_EQ(plan->blobs, std::vector<std::string>{"a.txt:deleted"});
  auto outcome = ship::core::execute(tools, *db, *plan, "k", std::nullopt);
  ASSERT_FALSE(outcome.error) << *outcome.error;
  EXPECT_EQ(repo.git({"ls-files", "a.txt"}), "");
}

// Staging from the input, in argument runs and path by path each leave the
// index `git add -A` leaves, on changed path shapes and awkward names; each
// selection then ships.
TEST(Staging, EachWayEqualsGitAdd) {
  struct Case {
    const char* name;
    std::function<void(const support::GitRepo&)> change; // after a commit of a.txt
    std::vector<std::string> paths;
  };
  // x is tracked as a file and then becomes a folder. Git's index cannot hold x and x/y together,
  // so staging x/y has to remove x even when x is not in the selection.
  const auto file_to_folder = [](const support::GitRepo& r) {
    r.write("x", "x\n");
    r.commit("x");
    fs::remove(r / "x");
    r.write("x/y", "y\n");
  };
  // The opposite change: d/f is tracked and d is now a file, so staging d has to drop the entry
  // below it.
  const auto folder_to_file = [](const support::GitRepo& r) {
    r.write("d/f", "f\n");
    r.commit("d");
    fs::remove_all(r / "d");
    r.write("d", "d\n");
  };
  // The name is captured by copy because the returned function is called long after the parameter
  // is gone.
  const auto add = [](std::string name) {
    return [name](const support::GitRepo& r) { support::write_file(r / name, "new\n"); };
  };
  std::vector<Case> cases = {
      {"x/y alone", file_to_folder, {"x/y"}},
      {"x/y with x", file_to_folder, {"x", "x/y"}},
      {"d alone", folder_to_file, {"d"}},
      {"d with d/f", folder_to_file, {"d", "d/f"}},
      {"a link", [](const support::GitRepo& r) { fs::create_symlink("a.txt", r / "ln"); }, {"ln"}},
      {"a mode change",
       [](const support::GitRepo& r) { ::chmod((r / "a.txt").c_str(), 0755); },
       {"a.txt"}},
      {"a deletion", [](const support::GitRepo& r) { fs::remove(r / "a.txt"); }, {"a.txt"}},
  };
  // These names each upset a different reading: blanks at the ends, characters that git quotes,
  // line ends, a leading dash that looks like an option, and ":(top)x" and "*.md", which git would
  // take as patterns. The last one writes its accent as a separate combining character, which must
  // not be changed into the joined form.
  for (const char* name : {" lead", "trail ", "q\"uote", "it's", "new\nline", "cr\r", "t\tab",
                           "back\\slash", "-rf", ":(top)x", "*.md", "cafe\xcc\x81.txt"})
    cases.push_back({name, add(name), {name}});

  support::TempDir dir;
  auto connection = store::sqlite::Connection::open(dir / "db.sqlite");
  ASSERT_TRUE(connection);
  ASSERT_TRUE(ship::store::ensure(*connection));
  ::store::Db db(std::move(*connection));
  const ship::core::Tools tools;
  // Each case has its own repository, so changes do not mix; the database is shared by all of
  // them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit("a");
    c.change(repo);
    // Literal pathspecs make git take "*.md" as that one name, and the double dash keeps "-rf"
    // from being read as an option.
    std::vector<std::string> add_args = {"--literal-pathspecs", "add", "-A", "--"};
    add_args.insert(add_args.end(), c.paths.begin(), c.paths.end());
    repo.git(add_args);
    // This listing gives mode, blob id and path of each entry and is the reference for the three
    // ways below and for the shipped result.
    const std::string added = repo.git({"ls-files", "--stage", "-z"});
    for (auto from : {ship::core::Staging::Stdin, ship::core::Staging::Arguments,
                      ship::core::Staging::OneByOne}) {
      // Puts the index back to HEAD but leaves the files alone, so each way starts from the same
      // state and cannot pass on the work of the one before.
      repo.git({"reset", "-q"});
      auto staged = ship::core::stage(tools.git, repo.path(), c.paths, from);
      ASSERT_TRUE(staged) << staged.error();
      EXPECT_EQ(repo.git({"ls-files", "--stage", "-z"}), added) << static_cast<int>(from);
    }
    repo.git({"reset", "-q"});
    Req r;
    r.project_path = repo.path().string();
    r.files = c.paths;
    r.branch = "zq/shapes";
    r.message = "Shapes";
    r.action = "commit";
    auto plan = ship::core::derive(tools, db, r);
    ASSERT_TRUE(plan) << plan.error();
    auto outcome = ship::core::execute(tools, db, *plan, ship::core::run_key(r), r.via);
    ASSERT_FALSE(outcome.error) << *outcome.error;
    EXPECT_EQ(repo.git({"ls-files", "--stage", "-z"}), added);
    // Nothing may be left over, even where the selection names just x/y: the removal of x has gone
    // into the commit with it.
    EXPECT_EQ(repo.git({"status", "--porcelain", "-z"}), "");
  }
}

} // namespace
