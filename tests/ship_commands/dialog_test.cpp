// The ship dialog's commands: its state, the drafted texts, one file's diff
// and the repository check, on real repositories, the real gh against the
// fake forge, and the fake model servers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "agent/registry.h"
#include "agent/session.h"
#include "ship/commands/commands.h"
#include "ship/commands/draft.h"
#include "support/app_env.h"
#include "support/fake_server.h"
#include "support/git_repo.h"
#include "support/ship_remote.h"
#include "threads/thread.h"

namespace {

namespace fs = std::filesystem;
using support::Reply;
using types::Json;

// Fixture for the dialog's commands. Each test starts with its own AppEnv and a real git
// repository holding one untracked file, a.txt, which is why that file shows up in the listings
// below until a test commits it. Commands are called by name with JSON arguments through env.
class ShipDialog : public ::testing::Test {
protected:
  ShipDialog() {
    // live_run inserts sessions into this registry, so it has to exist before a test asks about a
    // run.
    env.app.agents = std::make_shared<agent::Registry>();
    ship::register_commands(env.dispatcher);
    repo.write("a.txt", "a\n");
  }
  // The model limit belongs to no object, so a value set in one test would carry over to the next.
  // Putting it back here also works when an ASSERT ends a test early.
  ~ShipDialog() override { ship::for_tests::set_model_limit(std::chrono::seconds(120)); }

  std::expected<Json, std::string> info(Json source) {
    return env.call("ship_info", {{"source", std::move(source)}});
  }
  // update() overwrites, so extra can replace project_path as well as add keys.
  Json source(Json extra = Json::object()) {
    Json s = {{"project_path", repo.path().string()}};
    s.update(extra);
    return s;
  }
  std::expected<Json, std::string> draft(Json files, bool use_model, Json extra = {}) {
    // An omitted extra arrives as JSON null, and update() throws on null, so it becomes an empty
    // object first.
    return env.call("ship_draft", {{"source", source(extra.is_null() ? Json::object() : extra)},
                                   {"files", std::move(files)},
                                   {"useModel", use_model}});
  }
  // A live run of the built-in agent in the repository.
  std::shared_ptr<agent::Session> live_run(const std::string& id, const std::string& objective,
                                           const std::string& model) {
    // The session is only created and registered here. A test supplies the run's history itself
    // with checkpoint and emit.
    auto session = agent::Session::create(
        id, {.project_path = repo.path().string(), .model = model, .objective = objective},
        repo.path().string(), nullptr);
    env.app.agents->insert(session);
    return session;
  }

  support::AppEnv env;
  support::GitRepo repo;
};

TEST_F(ShipDialog, InfoOfARepositoryWithoutOrigin) {
  auto state = info(source({{"task", "Fix login"}}));
  ASSERT_TRUE(state) << state.error();
  // Collected in iteration order, so the comparison below fixes the order of the keys as well as
  // their names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : state->items())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"root", "branch", "default_branch", "suggested_branch",
                                            "remote", "gh", "files", "recorded", "bases", "amend",
                                            "amend_note", "repo", "text_model", "text_model_cloud",
                                            "existing_pr", "records", "task"}));
  // The reported root has its symlinks resolved. Without canonical this would fail wherever the
  // temp folder is reached through a link.
  EXPECT_EQ((*state)["root"], fs::canonical(repo.path()).string());
  EXPECT_EQ((*state)["branch"], "main");
  EXPECT_EQ((*state)["default_branch"], "main");
  EXPECT_EQ((*state)["suggested_branch"], "zq/fix-login");
  // Indexing a key that is absent would give null here too. The key list checked above is what
  // proves that these are present and null.
  for (const char* key : {"remote", "gh", "repo", "existing_pr", "amend", "amend_note"})
    EXPECT_TRUE((*state)[key].is_null()) << key;
  EXPECT_EQ(types::dump((*state)["files"]),
            R"([{"path":"a.txt","kind":"untracked","staged":false,"from_run":false}])");
  EXPECT_EQ((*state)["recorded"], false);
  EXPECT_EQ((*state)["task"], "Fix login");
  EXPECT_EQ((*state)["records"], Json::array());

  // A taken name gets a number, counting up from 2 to the first free one: with zq/fix-login and
  // zq/fix-login-2 both present, the suggestion is -3.
  repo.git({"branch", "zq/fix-login"});
  EXPECT_EQ((*info(source({{"task", "Fix login"}})))["suggested_branch"], "zq/fix-login-2");
  repo.git({"branch", "zq/fix-login-2"});
  EXPECT_EQ((*info(source({{"task", "Fix login"}})))["suggested_branch"], "zq/fix-login-3");
  // With no task there are no words to build a name from, so a fixed one is used.
  EXPECT_EQ((*info(source()))["suggested_branch"], "zq/changes");
  // Off the default branch, the current branch is itself the suggestion. It is neither prefixed
  // nor numbered, although it exists.
  repo.git({"switch", "-q", "-c", "fix-login"});
  EXPECT_EQ((*info(source({{"task", "Fix login"}})))["suggested_branch"], "fix-login");
}

// An origin that pull requests cannot use asks nothing of GitHub CLI.
TEST_F(ShipDialog, InfoOfALocalOriginHasNoGitHubCliState) {
  support::TempDir bare{"corvanthis-local-origin"};
  repo.git_result({"init", "-q", "--bare", (bare / "remote.git").string()});
  // A relative path and a file URL. The remote is still reported with its URL as written, while gh
  // and repo stay null.
  for (const std::string& url :
       {std::string("../remote.git"), "file://" + (bare / "remote.git").string()}) {
    // On the first pass there is no origin to remove, so this fails and its result is ignored.
    repo.git_result({"remote", "remove", "origin"});
    repo.git({"remote", "add", "origin", url});
    auto state = info(source());
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ((*state)["remote"]["url"], url);
    EXPECT_TRUE((*state)["gh"].is_null()) << url;
    EXPECT_TRUE((*state)["repo"].is_null()) << url;
  }
}

TEST_F(ShipDialog, InfoWithoutCommitsOrOnADetachedHead) {
  support::GitRepo empty(false);
  empty.write("a.txt", "a\n");
  auto fresh = info({{"project_path", empty.path().string()}});
  ASSERT_TRUE(fresh) << fresh.error();
  // HEAD names main even before the first commit, so a branch is reported although there is
  // nothing to amend. The note tells the user why.
  EXPECT_EQ((*fresh)["branch"], "main");
  EXPECT_TRUE((*fresh)["amend"].is_null());
  EXPECT_EQ((*fresh)["amend_note"],
            "This repository has no commits yet. Make a first commit, then try again.");

  // A detached head has no branch to reuse, so the suggestion is built from the task. Unlike the
  // empty repository, it gets no amend note.
  repo.git({"switch", "-q", "--detach"});
  auto detached = info(source({{"task", "Fix login"}}));
  ASSERT_TRUE(detached) << detached.error();
  EXPECT_TRUE((*detached)["branch"].is_null());
  EXPECT_TRUE((*detached)["amend"].is_null());
  EXPECT_TRUE((*detached)["amend_note"].is_null());
  EXPECT_EQ((*detached)["suggested_branch"], "zq/fix-login");

  // A missing folder fails the whole call instead of returning a state full of nulls.
  EXPECT_EQ(info({{"project_path", (repo / "missing").string()}}).error(),
            (repo / "missing").string() + " is not a folder.");
}

TEST_F(ShipDialog, InfoMarksTheRunsFilesAndNamesTheModel) {
  fs::create_directories(repo / "app" / "src");
  repo.write("app/src/a.ts", "x\n");
  // "./a.txt" and "a.txt" come to the same path and mark one entry. The path outside the
  // repository and the repository folder itself mark nothing, and neither is an error.
  auto hinted = info(source({{"hint_paths", {"./a.txt", "../x", "a.txt", repo.path().string()}}}));
  ASSERT_TRUE(hinted) << hinted.error();
  // The untracked folder is opened up: app/src/a.ts is listed itself, not as app/.
  EXPECT_EQ(types::dump((*hinted)["files"]),
            R"([{"path":"a.txt","kind":"untracked","staged":false,"from_run":true},)"
            R"({"path":"app/src/a.ts","kind":"untracked","staged":false,"from_run":false}])");
  EXPECT_EQ((*hinted)["recorded"], true);
  // From a subfolder, hints are relative to it.
  auto sub = info({{"project_path", (repo / "app").string()}, {"hint_paths", {"src/a.ts"}}});
  ASSERT_TRUE(sub) << sub.error();
  EXPECT_EQ((*sub)["files"][1]["from_run"], true);
  EXPECT_EQ((*sub)["files"][0]["from_run"], false);

  // A stored default_model with the text_model and text_model_cloud it should lead to.
  struct Case {
    Json stored;
    Json model;
    bool cloud;
  };
  // A cloud model needs text on both sides of "::". The single colon in llama3:8b does not
  // separate anything, and "::m1" and "p1::" pass through as plain names that are not cloud. A
  // blank string or a value that is not a string counts as no model.
  for (const auto& c : std::vector<Case>{{"p1::m1", "p1::m1", true},
                                         {"llama3:8b", "llama3:8b", false},
                                         {"::m1", "::m1", false},
                                         {"p1::", "p1::", false},
                                         {"   ", nullptr, false},
                                         {7, nullptr, false}}) {
    env.set("default_model", c.stored);
    auto state = info(source());
    EXPECT_EQ((*state)["text_model"], c.model) << c.stored;
    EXPECT_EQ((*state)["text_model_cloud"], c.cloud) << c.stored;
  }

  // A live run: its objective before the continuation marker, its changed
  // files and its model; records are filed under its id.
  auto session = live_run("run-1", "Fix login — CONTINUING — and more", "llama3:8b");
  // No hint_paths are passed in the call below, so from_run can come only from this checkpoint.
  session->checkpoint({.path = repo / "app" / "src" / "a.ts", .created_dirs = {}, .original = {}},
                      "app/src/a.ts");
  auto run = info(source({{"run_id", "run-1"}}));
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ((*run)["task"], "Fix login");
  EXPECT_EQ((*run)["files"][1]["from_run"], true);
  // The stored default is still 7 from the loop above, which names no model, so this name has to
  // come from the run.
  EXPECT_EQ((*run)["text_model"], "llama3:8b");
  // A task given in the source wins over the run's objective and is returned with its spaces
  // untouched.
  EXPECT_EQ((*info(source({{"run_id", "run-1"}, {"task", " Other "}})))["task"], " Other ");

  // Its closing summary and the test that passed go into the drafts.
  session->emit(types::AgentEvent::ToolCall{
      .call_id = "c1", .name = "shell", .args = {{"command", "npm test"}}, .summary = ""});
  // The shared call_id ties this result to the shell call above. That link is how a command can be
  // known to have passed, since the result itself does not carry the command.
  session->emit(types::AgentEvent::ToolResult{.call_id = "c1", .ok = true});
  session->emit(types::AgentEvent::Done{.summary = "Fixed it.", .steps = 3});
  // No model is used, so the template puts the text together: the objective as subject, the
  // summary as body, and the passed command under "How to test".
  auto drafted = draft({"a.txt"}, false, {{"run_id", "run-1"}});
  ASSERT_TRUE(drafted) << drafted.error();
  EXPECT_EQ((*drafted)["commit_message"], "Fix login\n\nFixed it.\n\nFiles:\n- a.txt");
  EXPECT_EQ((*drafted)["pr_body"],
            "Fixed it.\n\n## Changes\n- `a.txt`\n\n## How to test\n- `npm test`");
}

TEST_F(ShipDialog, InfoWithOriginOnTheForge) {
  support::ShipRemote remote(repo);
  repo.git({"branch", "Zeta"});
  // origin/HEAD is just another name for origin/main, so it must not appear as a base of its own.
  repo.git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
  auto state = info(source({{"task", "Fix login"}}));
  ASSERT_TRUE(state) << state.error();
  // The order is by byte, not by alphabet: the capital Z sorts before the small m.
  EXPECT_EQ((*state)["bases"], Json::array({"Zeta", "main"}));
  EXPECT_EQ(types::dump((*state)["remote"]),
            types::dump(Json{{"name", "origin"},
                             {"url", remote.bare().string()},
                             {"display", (remote.bare().parent_path() / "o-r").string()}}));
  EXPECT_EQ(types::dump((*state)["gh"]), R"({"installed":true,"authed":true,"hint":null})");
  EXPECT_EQ((*state)["repo"], "github.localhost/o/r");
  // The current branch is main, and no pull request has been opened from it.
  EXPECT_TRUE((*state)["existing_pr"].is_null());

  repo.git({"switch", "-q", "-c", "zq/fix-login"});
  // The head is the branch just switched to, which is what the lookup goes by. A draft counts as
  // an existing pull request: its state is OPEN and is_draft is true.
  remote.forge().open({.head = "zq/fix-login", .base = "main", .title = "T", .draft = true});
  auto open = info(source({{"task", "Fix login"}}));
  ASSERT_TRUE(open) << open.error();
  EXPECT_EQ(types::dump((*open)["existing_pr"]),
            R"({"number":1,"url":"http://github.localhost/o/r/pull/1","is_draft":true,)"
            R"("state":"OPEN","base":"main"})");
  // Another target branch than the current one: no pull request is looked up.
  EXPECT_TRUE((*info(source({{"branch", "other"}})))["existing_pr"].is_null());
}

TEST_F(ShipDialog, TemplateDraftsRunNoDiff) {
  // A git that logs its arguments, first on PATH.
  support::TempDir bin;
  const fs::path log = bin / "git.log";
  // The script hands over to git by absolute path. A lookup through PATH would find this script
  // again and never end.
  support::write_file(bin / "git", "#!/bin/sh\necho \"$*\" >>'" + log.string() +
                                       "'\nexec /usr/bin/git \"$@\"\n");
  ::chmod((bin / "git").c_str(), 0755);
  // The old PATH follows the new folder, so other programs are still found. The guard puts it back
  // when the test ends.
  support::EnvGuard path("PATH", bin.path().string() + ":" + std::getenv("PATH"));

  // The blank task falls back to "Update project", and "../x" is left out of both file lists
  // because it lies outside the repository.
  auto plain = draft({"a.txt", "../x"}, false, {{"task", "  "}});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(types::dump(*plain),
            R"({"commit_message":"Update project\n\nFiles:\n- a.txt","pr_title":"Update project",)"
            R"("pr_body":"## Changes\n- `a.txt`","source":"template","note":null})");
  // This looks for the text anywhere in the logged arguments, so it catches every form of the diff
  // command. A file name containing "diff" would also make it fail.
  EXPECT_EQ(support::read_file(log).find("diff"), std::string::npos) << support::read_file(log);

  // Asking for a model when none is configured is not an error: the template comes back with a
  // note giving the reason.
  auto no_model = draft({"a.txt"}, true);
  ASSERT_TRUE(no_model) << no_model.error();
  EXPECT_EQ((*no_model)["source"], "template");
  EXPECT_EQ((*no_model)["note"], "No model is set up, so this is a template. Edit it as you like.");

  // The source is written out here because the source() helper would point at the repository that
  // exists.
  EXPECT_EQ(env.call("ship_draft", {{"source", {{"project_path", (repo / "nope").string()}}},
                                    {"files", Json::array()},
                                    {"useModel", false}})
                .error(),
            (repo / "nope").string() + " is not a folder.");
}

TEST_F(ShipDialog, ALocalModelDraftsWithoutSeeingWithheldContents) {
  repo.write(".env", "KEY=old\n");
  repo.commit("env");
  // The .env file is committed and then changed, so git has a real diff for it. The marker shows
  // whether its new contents reached the prompt.
  repo.write(".env", "KEY=MARKER-7f3a\n");
  repo.write("a.txt", "changed\n");
  support::FakeOllama local;
  env.set("endpoint", local.url());
  env.set("default_model", "llama3:8b");
  // The labels split the reply into the commit message and the pull request's title and body. The
  // two counts are what the usage row below must repeat.
  local.on("POST", "/api/chat",
           Reply::json({{"model", "llama3:8b"},
                        {"message",
                         {{"role", "assistant"},
                          {"content", "SUBJECT: fix: the login\nBODY:\nWhy.\nPR TITLE: Fix the "
                                      "login\nPR BODY:\n## Changes\n- a.txt\n"}}},
                        {"done", true},
                        {"prompt_eval_count", 120},
                        {"eval_count", 30}}));
  auto drafted = draft({".env", "a.txt"}, true, {{"task", "Fix login"}});
  ASSERT_TRUE(drafted) << drafted.error();
  EXPECT_EQ(types::dump(*drafted),
            R"({"commit_message":"fix: the login\n\nWhy.","pr_title":"Fix the login",)"
            R"("pr_body":"## Changes\n- a.txt","source":"model","note":null})");
  // The 120 and 30 come from the reply's counts. This draft belongs to no run, so the last field
  // is empty and the row ends in a space; a draft for a run ends in the run's id.
  EXPECT_EQ(env.test.usage_rows(), std::vector<std::string>{"ship llama3:8b 120 30 0 "});

  // The request as the server received it, so the checks below cover what was really sent.
  const Json sent = local.last().json();
  EXPECT_EQ(sent["model"], "llama3:8b");
  EXPECT_EQ(sent["stream"], false);
  EXPECT_EQ(sent["options"]["temperature"], 0.2);
  ASSERT_EQ(sent["messages"].size(), 1u);
  EXPECT_EQ(sent["messages"][0]["role"], "user");
  const std::string prompt = sent["messages"][0]["content"];
  EXPECT_NE(prompt.find("TASK:\nFix login\n"), std::string::npos);
  // A withheld file is still named among the files, so the model knows that it changed. Only its
  // contents stay out.
  EXPECT_NE(prompt.find("FILES:\n.env\na.txt\n"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("FILES WHOSE CONTENTS ARE WITHHELD (names only):\n.env\n"),
            std::string::npos);
  EXPECT_NE(prompt.find("+changed"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("MARKER-7f3a"), std::string::npos);
  EXPECT_EQ(prompt.find("DIFF STAT:\n.env"), std::string::npos);

  // A reply without a pull-request body, and a refusal.
  local.on("POST", "/api/chat",
           Reply::json({{"message", {{"role", "assistant"}, {"content", "SUBJECT: x\n"}}}}));
  // The reply in the next test lacks BODY and PR TITLE and is still accepted, so it is the missing
  // PR BODY that leads back to the template here.
  EXPECT_EQ((*draft({"a.txt"}, true))["note"],
            "The model did not answer in the expected format, so this is a template.");
  local.on("POST", "/api/chat",
           Reply::json({{"error", "model \"llama3:8b\" not found, try pulling it first"}}, 404));
  // The server's own error text is put into the note, and the call itself succeeds with a usable
  // template.
  EXPECT_EQ((*draft({"a.txt"}, true))["note"],
            "The model could not write it (model \"llama3:8b\" not found, try pulling it first), "
            "so this is a template.");
}

// A model chosen in the dialog drafts in place of the run's or the default
// one; a blank choice is Auto.
TEST_F(ShipDialog, AChosenModelDraftsAndABlankOneIsAuto) {
  support::FakeOllama local;
  env.set("endpoint", local.url());
  env.set("default_model", "llama3:8b");
  local.on("POST", "/api/chat",
           Reply::json({{"message",
                         {{"role", "assistant"},
                          {"content", "SUBJECT: Add a\nPR BODY:\n## Changes\n- a.txt\n"}}},
                        {"done", true}}));
  // Drafts with the given choice and returns the model named in the request that reached the
  // server.
  auto sent_model = [&](Json model) {
    auto drafted = env.call("ship_draft", {{"source", source()},
                                           {"files", {"a.txt"}},
                                           {"useModel", true},
                                           {"model", std::move(model)}});
    // ASSERT macros return without a value, which a lambda returning one cannot do. The check is
    // therefore an EXPECT, and the if keeps a failed result from being read.
    EXPECT_TRUE(drafted) << drafted.error();
    if (drafted) {
      EXPECT_EQ((*drafted)["source"], "model");
    }
    return local.last().json()["model"];
  };
  EXPECT_EQ(sent_model("qwen3:4b"), "qwen3:4b");
  EXPECT_EQ(sent_model(""), "llama3:8b");
  EXPECT_EQ(sent_model("  "), "llama3:8b");
  EXPECT_EQ(sent_model(nullptr), "llama3:8b");
  // Without the model asked for, the choice changes nothing.
  auto plain = env.call(
      "ship_draft",
      {{"source", source()}, {"files", {"a.txt"}}, {"useModel", false}, {"model", "qwen3:4b"}});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ((*plain)["source"], "template");
  // One request for each of the four choices above; the template draft added none.
  EXPECT_EQ(local.count("POST", "/api/chat"), 4u);
}

TEST_F(ShipDialog, ACloudModelPastTheLimitLeavesTheTemplate) {
  support::FakeOpenAi cloud("/v1");
  // The part of "p1::m1" before the separator is matched with this id to find the address to call.
  env.set("providers", Json::array({{{"id", "p1"},
                                     {"name", "Prov"},
                                     {"preset", "custom"},
                                     {"base_url", cloud.base_url()},
                                     {"enabled", true}}}));
  env.set("default_model", "p1::m1");
  ship::for_tests::set_model_limit(std::chrono::milliseconds(300));
  // This server never answers, so only the 300 ms limit ends the wait.
  cloud.completion(Reply::hang());
  auto late = draft({"a.txt"}, true, {{"task", "Fix login"}, {"run_id", "arena:1"}});
  ASSERT_TRUE(late) << late.error();
  // The note uses the provider's display name, Prov, not its id p1.
  EXPECT_EQ((*late)["note"],
            "The model could not write it (Prov took too long to answer.), so this is a template.");
  EXPECT_EQ((*late)["commit_message"], "Fix login\n\nFiles:\n- a.txt");
  cloud.stop();

  support::FakeOpenAi answering("/v1");
  // The same provider id now points at the second server, so default_model can stay as it is.
  env.set("providers", Json::array({{{"id", "p1"},
                                     {"name", "Prov"},
                                     {"preset", "custom"},
                                     {"base_url", answering.base_url()},
                                     {"enabled", true}}}));
  answering.completion(
      support::FakeOpenAi::text_reply("SUBJECT: Add a\nPR BODY:\n## Changes\n- a.txt"));
  // The 300 ms limit is still in force, so this also shows that a prompt answer fits within it.
  auto drafted = draft({"a.txt"}, true, {{"run_id", "arena:1"}});
  ASSERT_TRUE(drafted) << drafted.error();
  EXPECT_EQ((*drafted)["source"], "model");
  // The provider receives only its own model name, while the usage row keeps the full "p1::m1".
  EXPECT_EQ(answering.last().json()["model"], "m1");
  const auto rows = env.test.usage_rows();
  // Two drafts were asked for and one row exists: the attempt that timed out recorded no usage.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].starts_with("ship p1::m1 ")) << rows[0];
  EXPECT_TRUE(rows[0].ends_with(" arena:1")) << rows[0];
}

TEST_F(ShipDialog, Diffs) {
  repo.write("big.txt", "x\n");
  // This commits a.txt along with big.txt, so a.txt has no changes when it is asked for below.
  repo.commit("files");
  auto diff = [&](const std::string& path) {
    return env.call("ship_diff", {{"projectPath", repo.path().string()}, {"path", path}});
  };
  // Written after the commit and never added, so its patch has to be built against /dev/null, with
  // all its lines as additions.
  repo.write("new.txt", "one\ntwo\n");
  auto added = diff("new.txt");
  ASSERT_TRUE(added) << added.error();
  const std::string patch = *added;
  EXPECT_NE(patch.find("--- /dev/null\n+++ b/new.txt\n"), std::string::npos) << patch;
  EXPECT_TRUE(patch.ends_with("@@ -0,0 +1,2 @@\n+one\n+two\n")) << patch;
  // A file without changes gives an empty string, not an error.
  EXPECT_EQ(diff("a.txt"), Json(""));

  // 300,000 bytes of two-byte characters: the cut falls before a character.
  std::string body;
  while (body.size() < 300'000)
    body += "é";
  repo.write("big.txt", body);
  auto cut = diff("big.txt");
  ASSERT_TRUE(cut) << cut.error();
  const std::string text = *cut;
  const std::string notice = "\n… (diff cut)";
  ASSERT_TRUE(text.ends_with(notice));
  const std::string shown = text.substr(0, text.size() - notice.size());
  // The limit counts bytes and includes the patch header. Depending on the header's length, byte
  // 204,800 ends a character or splits one; in the second case the cut moves back one byte, to
  // 204,799.
  EXPECT_LE(shown.size(), 204'800u);
  EXPECT_GE(shown.size(), 204'799u);
  EXPECT_TRUE(shown.ends_with("é")) << shown.substr(shown.size() - 4);

  // A name that is not UTF-8 is listed replaced: asked for by that name, the
  // answer says why its diff is not shown.
  repo.write("raw\xff.dat", "x\n");
  EXPECT_EQ(diff("raw\uFFFD.dat").error(),
            "The name of raw\uFFFD.dat is not valid UTF-8, so its changes cannot be shown here. "
            "Rename the file, or look at them with git.");
  // This file exists, so it is refused for where it lies and not for being missing.
  EXPECT_EQ(diff(".git/config").error(), "Refusing .git/config: it is inside a .git folder.");
  EXPECT_EQ(diff("../x").error(), "Refusing ../x: it is outside the repository.");
}

TEST_F(ShipDialog, RepositoryCheck) {
  fs::create_directories(repo / "sub");
  auto is_repo = [&](Json args) { return env.call("ship_is_repo", std::move(args)); };
  // A folder below the top of a repository counts as well.
  EXPECT_EQ(is_repo({{"projectPath", (repo / "sub").string()}}), Json(true));
  support::TempDir outside;
  EXPECT_EQ(is_repo({{"projectPath", outside.path().string()}}), Json(false));
  // A missing folder answers false, just like a folder outside any repository; neither is an
  // error.
  EXPECT_EQ(is_repo({{"projectPath", (outside / "missing").string()}}), Json(false));

  {
    // The inner block releases the database lock before the calls below, which have to look up the
    // run in the same database.
    auto db = env.app.db->lock();
    // With removed_at set, the row describes a run whose separate copy is gone while its branch
    // remains.
    ASSERT_TRUE(threads::insert(db.conn(), {.run_id = "gone",
                                            .repo_root = repo.path().string(),
                                            .path = (outside / "copy").string(),
                                            .branch = "zq/gone",
                                            .base_sha = "0",
                                            .created_at = "2026-01-01T00:00:00Z",
                                            .removed_at = "2026-01-02T00:00:00Z"}));
  }
  // projectPath is a valid repository, yet the answer is false: a run id directs the check to that
  // run's copy.
  EXPECT_EQ(is_repo({{"projectPath", repo.path().string()}, {"runId", "gone"}}), Json(false));
  EXPECT_EQ(env.call("ship_diff",
                     {{"projectPath", repo.path().string()}, {"path", "a.txt"}, {"runId", "gone"}})
                .error(),
            "This run's copy was removed. Its branch zq/gone is still in your repository.");
}

} // namespace
