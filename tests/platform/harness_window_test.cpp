// The choice of external agent on the run-start form and an external run's
// view in the real window, with the fake agent programs alone on PATH: the
// harness list, a sign-in answer and a sign-in check that hangs, a start the
// core refuses, and a Claude Code run that replays a recorded stream.
#include <sys/stat.h>

#include "app_window.h"
#include "support/fake_agents.h"

using namespace app_window;

namespace {

class HarnessWindow : public AppWindow {
protected:
  // PATH holds the fake programs and the system folders, nothing else, so
  // that every other agent program is missing.
  void only_on_path(const std::vector<std::string>& programs) {
    agents_.emplace(programs);
    env_.emplace_back("PATH", agents_->path_env());
  }

  // The row of the harness list for `harness`.
  std::string harness(const std::string& id) {
    return "[data-testid=harness][data-harness=" + js(id) + "]";
  }
  void choose(const std::string& id) {
    click(harness(id) + " input");
    ASSERT_EQ(wait("document.querySelector(" + js(harness(id) + " input") + ")?.checked"), true)
        << id;
  }
  Json signin_detail() {
    return wait("document.querySelector('[data-testid=signin-detail]')?.textContent");
  }

  std::optional<support::FakeAgents> agents_;
};

} // namespace

TEST_F(HarnessWindow, HarnessListSignInAndARefusedStart) {
  only_on_path({"codex"});
  const fs::path status = dir_ / "codex-status";
  support::write_file(status, "Logged in using ChatGPT\n");
  env_.emplace_back("FAKE_AGENT_REPLAY", status.string());
  start();
  go("/agents/new");

  ASSERT_EQ(wait("document.querySelectorAll('[data-testid=harness]').length === 8"), true);
  const Json rows = run("return [...document.querySelectorAll('[data-testid=harness]')].map((r) =>"
                        " [r.dataset.harness, r.textContent.includes('not installed'),"
                        "  r.querySelector('input').disabled, r.title]);");
  std::vector<std::string> missing;
  for (const auto& r : rows) {
    EXPECT_EQ(r[1], r[2]) << r.dump(); // marked exactly when it cannot be chosen
    if (r[1].get<bool>()) missing.push_back(r[0]);
  }
  EXPECT_EQ(missing, (std::vector<std::string>{"claude", "gemini", "cursor", "opencode", "grok",
                                               "antigravity"}));
  EXPECT_EQ(rows[2][3], (agents_->bin() / "codex").string());

  // The fake's own words, verbatim.
  choose("codex");
  EXPECT_EQ(signin_detail(), "Logged in using ChatGPT");
  EXPECT_NE(run("return document.querySelector('[data-testid=signin]').textContent;")
                .get<std::string>()
                .find("Signed in"),
            std::string::npos);
  screenshot("harness-codex-signed-in");

  // A fake that never answers: its status is a pipe nobody writes, so the
  // fake's read of it blocks until the check kills it.
  fs::remove(status);
  ASSERT_EQ(::mkfifo(status.c_str(), 0600), 0);
  press("Check again");
  EXPECT_EQ(wait("document.querySelector('[data-testid=signin-checking]') !== null &&"
                 " document.querySelector('.harness-signin .spinner') !== null"),
            true);
  screenshot("harness-codex-checking");
  EXPECT_EQ(wait("document.querySelector('[data-testid=signin-checking]') === null", 40), true);
  EXPECT_EQ(signin_detail(), "Codex did not answer within 10 seconds.");

  // Antigravity, installed now and found when the form is opened again, in Read only on
  // a folder outside git: the core's sentence by the start button, the
  // objective kept.
  support::FakeAgents::link("agy", agents_->bin());
  const fs::path plain = dir_ / "plain";
  fs::create_directories(plain);
  go("/agents/new");
  choose("antigravity");
  click("[data-access=read_only] input");
  type("input[list=launch-projects]", plain.string());
  type("[data-testid=agent-objective]", "look around");
  click("[data-testid=agent-start]");
  EXPECT_EQ(wait("document.querySelector('[role=alert]')?.textContent"),
            "Antigravity can only run Read only in a git project: it has no read-only mode of its "
            "own, so the run is checked against git afterwards. Use Auto, another harness, or `git "
            "init` this folder.");
  EXPECT_EQ(run("return location.pathname + ' ' +"
                " document.querySelector('[data-testid=agent-objective]').value;"),
            "/agents/new look around");
  screenshot("harness-antigravity-refused");
}

TEST_F(HarnessWindow, AReadOnlyClaudeCodeRunShowsItsContextLaunchToolCallAndSummary) {
  only_on_path({"claude"});
  const fs::path stream = dir_ / "claude-stream.jsonl";
  support::write_file(
      stream,
      R"({"type":"system","subtype":"init","model":"claude-x","tools":["Read","Glob","Grep"],"skills":[]}
{"type":"assistant","message":{"content":[{"type":"text","text":"Reading the README."},{"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"README.md"}}]}}
{"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"hello"}]}}
{"type":"result","subtype":"success","num_turns":2,"total_cost_usd":0.01,"result":"The README says hello.","usage":{"input_tokens":40,"output_tokens":9}}
)");
  env_.emplace_back("FAKE_CLAUDE", "agent");
  env_.emplace_back("FAKE_AGENT_REPLAY", stream.string());
  const fs::path project = dir_ / "project";
  support::write_file(project / "README.md", "hello\n");
  start();
  go("/agents/new");
  ASSERT_EQ(wait("document.querySelectorAll('[data-testid=harness]').length === 8"), true);
  choose("claude");
  click("[data-access=read_only] input");
  type("input[list=launch-projects]", project.string());
  type("[data-testid=agent-objective]", "Summarise the README");
  click("[data-testid=agent-start]");
  ASSERT_EQ(wait("location.pathname === '/agents' && location.search.startsWith('?id=')"), true);

  // The final answer, rendered.
  ASSERT_EQ(wait("document.querySelector('[data-testid=run-event][data-type=done]')"
                 "?.textContent.trim()"),
            "The README says hello.");
  const std::string picture = "[data-testid=context-picture]";
  EXPECT_NE(run("return document.querySelector(" + js(picture) + ")?.textContent ?? '';")
                .get<std::string>()
                .find("Objective: 5 tokens"),
            std::string::npos);
  const std::string flags =
      run("return document.querySelector('[data-testid=context-flags]')?.textContent ?? '';");
  EXPECT_NE(flags.find("--permission-mode dontAsk"), std::string::npos) << flags;
  EXPECT_EQ(flags.find("Summarise the README"), std::string::npos) << flags;
  EXPECT_EQ(run("return document.querySelector('[data-testid=launch-notes] [data-kind=launch]')"
                "?.textContent;"),
            "Launching Claude Code \u00b7 Using your signed-in Claude Code account. \u2601 Project "
            "content may be sent to Anthropic and use your plan's usage.");
  EXPECT_NE(run("return document.querySelector('[data-testid=not-checkpointed]')?.textContent ??"
                " '';")
                .get<std::string>()
                .find("not checkpointed"),
            std::string::npos);
  EXPECT_NE(run("return document.querySelector('[data-testid=run-event][data-type=tool_call]')"
                "?.textContent ?? '';")
                .get<std::string>()
                .find("Read"),
            std::string::npos);
  run("document.querySelector('[data-testid=run-event][data-type=done]').scrollIntoView();");
  screenshot("harness-claude-run");
}
