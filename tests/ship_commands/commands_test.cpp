#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "agent/registry.h"
#include "ship/commands/commands.h"
#include "ship/commands/execute_in.h"
#include "ship/plan.h"
#include "support/app_env.h"
#include "support/git_repo.h"
#include "support/ship_remote.h"

namespace {

namespace fs = std::filesystem;
using types::Json;

// The constructor sets the agent registry, registers the commands and leaves two uncommitted
// files, so a test can plan at once. Each test gets its own repository, and works on branch main
// until an execution switches it.
class ShipCommands : public ::testing::Test {
protected:
  ShipCommands() {
    env.app.agents = std::make_shared<agent::Registry>();
    ship::register_commands(env.dispatcher);
    repo.write("a.txt", "a\n");
    repo.write("b.txt", "b\n");
  }
  // Carries no run_id, so records are filed under the folder, and no via. The empty base leaves
  // the choice of target branch to the plan.
  Json req(std::string action = "commit") {
    return {{"project_path", repo.path().string()},
            {"files", {"a.txt", "b.txt"}},
            {"branch", "zq/fix-login"},
            {"base", ""},
            {"message", "Fix the login"},
            {"pr_title", "Fix the login"},
            {"pr_body", "Body"},
            {"action", std::move(action)}};
  }
  std::expected<Json, std::string> plan(const Json& r) {
    return env.call("ship_plan", {{"req", r}});
  }
  // Passes the plan's own hash as the shown one. A test in which the two should differ from what
  // the user saw has to call the command directly.
  std::expected<Json, std::string> execute(const Json& r, const Json& p) {
    return env.call("ship_execute", {{"req", r}, {"plan", p}, {"shownHash", p["hash"]}});
  }
  std::string head() { return repo.git({"rev-parse", "HEAD"}).substr(0, 40); }
  // Ship's temporary files of this test, which has a temporary folder of its own.
  std::string temp_leftovers() {
    // Returns paths instead of a flag, so a failed comparison with "" names the files left behind.
    std::string found;
    for (const auto& entry : fs::directory_iterator(tmp.path()))
      if (entry.path().filename().string().starts_with("corvanthis-ship-"))
        found += entry.path().string() + " ";
    return found;
  }

  support::AppEnv env;
  support::GitRepo repo;
  support::TempDir tmp;
  // Reads tmp's path, so tmp has to be declared above it. The variable is then set before the
  // constructor body and the test run.
  support::EnvGuard tmpdir{"TMPDIR", tmp.path().string()};
};

TEST_F(ShipCommands, RecordsOfAnUnknownRunAreEmpty) {
  EXPECT_EQ(env.call("ship_records", {{"runId", "nope"}}), Json::array());
}

TEST_F(ShipCommands, PlanArgumentsAndRefusals) {
  // An empty base is accepted, but a missing one is not: the field itself is required.
  Json no_base = req();
  no_base.erase("base");
  EXPECT_EQ(plan(no_base).error(),
            "invalid args `req` for command `ship_plan`: missing field `base`");
  // Made without a first commit, so there is no HEAD to plan from.
  support::GitRepo empty(false);
  Json r = req();
  r["project_path"] = empty.path().string();
  EXPECT_EQ(plan(r).error(),
            "This repository has no commits yet. Make a first commit, then try again.");
}

TEST_F(ShipCommands, PlanThenExecuteACommit) {
  auto shown = plan(req());
  ASSERT_TRUE(shown) << shown.error();
  // Pins the number of top-level fields, so adding one to the plan means changing this count.
  ASSERT_EQ(shown->size(), 27u);
  EXPECT_EQ((*shown)["summary"], "Commit 2 files to new branch zq/fix-login.");
  EXPECT_EQ((*shown)["pr"], "none");
  // Planning twice gives identical text, so a plan leaves the repository as it was and holds
  // nothing that varies with time.
  EXPECT_EQ(types::dump(*plan(req())), types::dump(*shown));

  // A tampered hash is caught before anything runs.
  Json tampered = *shown;
  // The plan and shownHash both carry these zeros, so comparing those two with each other would
  // not catch the change.
  tampered["hash"] = std::string(64, '0');
  EXPECT_EQ(execute(req(), tampered).error(),
            "This plan was changed after you looked at it. Open SHIP again to review it.");
  // Here both hashes are the original and only the message differs, so the plan's contents have to
  // be checked against its hash.
  Json edited = *shown;
  edited["message"] = "Other";
  EXPECT_EQ(
      env.call("ship_execute", {{"req", req()}, {"plan", edited}, {"shownHash", (*shown)["hash"]}})
          .error(),
      "This plan was changed after you looked at it. Open SHIP again to review it.");
  // Still on main: the refusals came before the new branch was made.
  EXPECT_EQ(repo.git({"rev-parse", "--abbrev-ref", "HEAD"}), "main\n");

  auto outcome = execute(req(), *shown);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(
      types::dump(*outcome),
      types::dump(Json{
          {"steps", {{{"name", "commit"}, {"state", "done"}, {"detail", head().substr(0, 8)}}}},
          {"commit_sha", head()},
          {"pr", nullptr},
          {"error", nullptr}}));
  EXPECT_EQ(repo.git({"rev-parse", "--abbrev-ref", "HEAD"}), "zq/fix-login\n");
  // The request had no run id, so its key is "path:" and the project folder.
  auto records = env.call("ship_records", {{"runId", "path:" + repo.path().string()}});
  ASSERT_TRUE(records && records->size() == 1u);
  EXPECT_EQ((*records)[0]["via"], "desktop");
  EXPECT_EQ((*records)[0]["commit_sha"], head());

  // The plan is intact this time, but its own execution moved HEAD, so a plan can be used only
  // once.
  EXPECT_EQ(execute(req(), *shown).error(),
            "The repository changed since you looked at the plan (HEAD, the files or their "
            "contents, the branch, or the remote). Open SHIP again to review it.");
}

TEST_F(ShipCommands, PushThenPullRequests) {
  support::ShipRemote remote(repo);
  auto pushed = execute(req("push"), *plan(req("push")));
  ASSERT_TRUE(pushed) << pushed.error();
  // Steps come in the order commit, push, pull request, so index 1 is the push and index 2 below
  // the pull request.
  EXPECT_EQ((*pushed)["steps"][1]["detail"], "origin/zq/fix-login");
  EXPECT_EQ(remote.bare_branch("zq/fix-login"), (*pushed)["commit_sha"]);

  // The first round committed both files, so a new change is needed before anything can be planned
  // again.
  repo.write("a.txt", "again\n");
  Json r = req("pr");
  r["files"] = {"a.txt"};
  auto shown = plan(r);
  ASSERT_TRUE(shown) << shown.error();
  // The branch is already on the remote but has no pull request yet, hence "create".
  EXPECT_EQ((*shown)["pr"], "create");
  EXPECT_EQ((*shown)["repo"], "github.localhost/o/r");
  auto outcome = execute(r, *shown);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ((*outcome)["steps"][2]["detail"], "#1 http://github.localhost/o/r/pull/1");
  EXPECT_EQ(types::dump((*outcome)["pr"]),
            R"({"number":1,"url":"http://github.localhost/o/r/pull/1","is_draft":false,)"
            R"("state":"OPEN","base":"main"})");
  // What gh's PullRequestCreate carried.
  const auto pulls = remote.forge().pulls();
  ASSERT_EQ(pulls.size(), 1u);
  // The request left base empty, and the plan filled in main.
  EXPECT_EQ(pulls[0].base + " " + pulls[0].head + " " + pulls[0].title + " " + pulls[0].body,
            "main zq/fix-login Fix the login Body");
  EXPECT_EQ(temp_leftovers(), "");

  repo.write("a.txt", "draft now\n");
  // The pull request is open and not a draft, so this asks for an update that also turns it back
  // into one.
  r["draft"] = true;
  auto update = plan(r);
  ASSERT_TRUE(update) << update.error();
  EXPECT_EQ((*update)["pr"], "update");
  EXPECT_EQ((*update)["pr_ready"], false);
  // Counted after planning, which may have asked the forge things itself. The names up to here are
  // erased below, leaving only what the execution sent.
  const auto before = remote.forge().operation_names().size();
  auto updated = execute(r, *update);
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ((*updated)["pr"]["is_draft"], true);
  auto names = remote.forge().operation_names();
  names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(before));
  // gh pr edit, then gh pr ready --undo.
  const auto edit = std::find(names.begin(), names.end(), "PullRequestUpdate");
  ASSERT_NE(edit, names.end());
  // The search starts at the edit, so a conversion sent before it would not be found.
  EXPECT_NE(std::find(edit, names.end(), "ConvertPullRequestToDraft"), names.end());
  EXPECT_EQ(temp_leftovers(), "");
}

TEST_F(ShipCommands, PullRequestRefusals) {
  Json r = req("pr");
  {
    // Exists only to supply a real path as origin.
    support::GitRepo plain;
    // Paths on this computer, however much they look like an address.
    for (const std::string& origin : {plain.path().string(), std::string("../real/hang.git"),
                                      std::string("./x/y.git"), std::string("a.b/c/d")}) {
      SCOPED_TRACE(origin);
      repo.git({"remote", "add", "origin", origin});
      EXPECT_EQ(plan(r).error(),
                "Pull requests need origin to be an address like https://github.com/owner/repo, "
                "and it is not. Commit and push still work.");
      // Removed each time, because git refuses to add a remote whose name is taken. It also leaves
      // no origin when ShipRemote is built below.
      repo.git({"remote", "remove", "origin"});
    }
  }
  support::ShipRemote remote(repo, /*signed_in=*/false);
  EXPECT_EQ(plan(r).error(),
            "GitHub CLI is not signed in. Run: gh auth login --hostname github.localhost");
  // A PATH that holds git but no gh.
  support::TempDir bin;
  fs::path git;
  const char* path_env = std::getenv("PATH");
  // Only a view into the environment's text, so the search must finish before PATH is replaced. An
  // unset PATH gives an empty view, and the assertion after the loop stops the test.
  std::string_view dirs = path_env ? path_env : "";
  while (git.empty() && !dirs.empty()) {
    // With no colon left, find returns npos and min turns it into the length. For "/a:/b" the
    // first end is 2 and 3 characters go; then end is 2 again and the clipped removal of 2 empties
    // the view, which ends the loop.
    const auto end = std::min(dirs.find(':'), dirs.size());
    if (fs::exists(fs::path(dirs.substr(0, end)) / "git"))
      git = fs::path(dirs.substr(0, end)) / "git";
    dirs.remove_prefix(std::min(end + 1, dirs.size()));
  }
  ASSERT_FALSE(git.empty());
  // The folder holds this link alone, so git still runs for the plan while gh cannot be found.
  fs::create_symlink(git, bin / "git");
  support::EnvGuard path("PATH", bin.path().string());
  EXPECT_EQ(plan(r).error(), "GitHub CLI (gh) is not installed. Run: brew install gh");
}

TEST_F(ShipCommands, WorkingAgentsBlockExecution) {
  // Planned before the session exists, so the refusals below come from execution.
  auto shown = plan(req());
  ASSERT_TRUE(shown);
  auto session = agent::Session::create("live", {.project_path = repo.path().string()},
                                        repo.path().string(), nullptr);
  // A session just created and inserted counts as working. Its project path is this repository,
  // which is what the second refusal goes by.
  env.app.agents->insert(session);
  Json r = req();
  r["run_id"] = "live";
  // With the run's own id the message names that run; without an id the folder is checked and the
  // wording differs.
  EXPECT_EQ(execute(r, *shown).error(),
            "That agent run is still working. Wait for it to finish, then ship.");
  EXPECT_EQ(execute(req(), *shown).error(),
            "An agent is still working in this folder. Wait for it to finish, then ship.");
  EXPECT_EQ(repo.git({"rev-parse", "--abbrev-ref", "HEAD"}), "main\n");
}

TEST_F(ShipCommands, ExecutionsInOneRepositoryTakeTurns) {
  const std::string changed =
      "The repository changed since you looked at the plan (HEAD, the files or their contents, "
      "the branch, or the remote). Open SHIP again to review it.";
  // Each round starts plans at once from one HEAD: two of different files,
  // then four copies of one plan. One commits; the others find it changed.
  struct Round {
    std::vector<std::vector<std::string>> selections;
  };
  // The two-file round is repeated because the order of the threads varies from run to run.
  const std::vector<Round> rounds = {
      {{{"a.txt"}, {"b.txt"}}},
      {{{"a.txt"}, {"b.txt"}}},
      {{{"a.txt"}, {"b.txt"}}},
      {std::vector<std::vector<std::string>>(4, {"a.txt", "b.txt"})},
      {std::vector<std::vector<std::string>>(4, {"a.txt", "b.txt"})}};
  int n = 0;
  for (const auto& round : rounds) {
    SCOPED_TRACE(++n);
    // New contents each round give every plan something to commit, whatever the round before left
    // behind.
    repo.write("a.txt", fmt::format("a {}\n", n));
    repo.write("b.txt", fmt::format("b {}\n", n));
    std::vector<ship::core::Req> reqs;
    std::vector<ship::core::Plan> plans;
    for (const auto& files : round.selections) {
      Json r = req();
      r["files"] = files;
      // A new branch name per round, shared by its plans, so they compete for the same branch as
      // well.
      r["branch"] = fmt::format("zq/round-{}", n);
      auto shown = plan(r);
      ASSERT_TRUE(shown) << shown.error();
      reqs.push_back(*types::read<ship::core::Req>(r));
      plans.push_back(*types::read<ship::core::Plan>(*shown));
    }
    // Sized before the threads start: each writes only its own element, and the vector never moves
    // while they run.
    std::vector<std::expected<ship::core::Outcome, std::string>> outcomes(plans.size());
    {
      // A jthread joins when destroyed, so the end of this block waits for all of them before the
      // outcomes are read.
      std::vector<std::jthread> threads;
      for (std::size_t i = 0; i < plans.size(); ++i)
        threads.emplace_back([&, i] {
          // Calls the function beneath the command directly from each thread. The index is
          // captured by value because the loop goes on changing it.
          outcomes[i] = ship::execute_in(env.app, {}, reqs[i], plans[i], plans[i].hash);
        });
    }
    int done = 0;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      // Losing is allowed only with this exact message; a git error about a lock or an existing
      // branch would fail the test.
      if (!outcomes[i]) {
        EXPECT_EQ(outcomes[i].error(), changed);
        continue;
      }
      ++done;
      EXPECT_FALSE(outcomes[i]->error) << *outcomes[i]->error;
      std::string files;
      for (const auto& file : plans[i].files)
        files += file + "\n";
      // The commit holds exactly the winner's files, so nothing a losing plan selected slipped in.
      // The lists match as text because git prints the paths sorted, as they are in the
      // selections.
      EXPECT_EQ(repo.git({"show", "--name-only", "--format=", "HEAD"}), files);
      for (const auto& file : plans[i].files)
        EXPECT_EQ(repo.git({"show", "HEAD:" + file}), support::read_file(repo / file));
    }
    // Exactly one, not at least one: zero would mean that the plans blocked each other.
    EXPECT_EQ(done, 1);
    // Nothing stays staged, so a refused execution leaves no trace in the index either.
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");
  }
}

TEST_F(ShipCommands, ViaIsStoredAsGiven) {
  auto r = types::read<ship::core::Req>(req());
  ASSERT_TRUE(r);
  // Set only on the request to execute, while the plan comes from one without via. Execution still
  // accepts it, so via is not among the things that make a plan stale.
  r->via = "phone";
  auto shown = env.call("ship_plan", {{"req", req()}});
  ASSERT_TRUE(shown);
  auto p = types::read<ship::core::Plan>(*shown);
  auto outcome = ship::execute_in(env.app, {}, *r, *p, p->hash);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ((*env.call("ship_records", {{"runId", "path:" + repo.path().string()}}))[0]["via"],
            "phone");
}

} // namespace
