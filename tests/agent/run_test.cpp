// Built-in runs from start to end against the fake model servers, in real
// temporary repositories; ask-mode runs through corvanthis-ipc --stdin.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include <re2/re2.h>

#include "agent/registry.h"
#include "agent/runner/runner.h"
#include "live_run.h"
#include "support/app_env.h"
#include "support/fake_server.h"
#include "support/git_repo.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::Reply;
using types::AgentEvent;
using types::Json;

using agent_test::call_reply;
using agent_test::LiveRun;
using agent_test::slurp;
using agent_test::text_reply;

// All cases but the image model one name a folder that does not exist, yet just the last reports
// it. This fixes the order: the other settings are checked before the folder. An objective or
// model of nothing but spaces counts as empty.
TEST(AgentRun, StartRefusals) {
  LiveRun run;
  const std::string missing = (run.repo / "missing").string();
  const std::vector<std::pair<types::AgentConfig, std::string>> cases = {
      {{.project_path = missing,
        .objective = "x",
        .access = types::Access::Ask,
        .harness = types::Harness::Claude},
       "Claude Code cannot ask for approval while it runs. Choose Read only or Auto-approve "
       "edits."},
      {{.project_path = missing,
        .objective = "x",
        .access = types::Access::Auto,
        .harness = types::Harness::Cursor,
        .web = true},
       "Cursor's own web search can't be turned off"},
      {{.project_path = missing, .model = "m", .objective = "   "},
       "Describe what the agent should do."},
      {{.project_path = missing, .model = " ", .objective = "x"}, "Choose a model first."},
      {{.project_path = run.repo.path().string(),
        .model = "m",
        .objective = "x",
        .image_model = "x"},
       "Pick an image model for the agent's image tool."},
      {{.project_path = missing, .model = "m", .objective = "x"},
       fmt::format("Project folder {} is not usable: No such file or directory", missing)},
  };
  for (const auto& [config, message] : cases) {
    auto id = run.start(config);
    // The loop stops at the first accepted configuration, since error() may not be read from a
    // result that holds a value.
    ASSERT_FALSE(id) << message;
    EXPECT_EQ(id.error(), message);
  }
  // A refused start must not leave a session in the registry.
  EXPECT_TRUE(run.env.app.agents->list().empty());
}

TEST(AgentRun, AutoRunWritesEditsAndEnds) {
  LiveRun run;
  // The four replies are used in order, one per model call: list, write, edit, end. This is where
  // the four steps and three tool calls expected below come from.
  run.local.on("POST", "/api/chat", Reply::json(call_reply({{"list_files", {{"path", "."}}}})));
  run.local.on(
      "POST", "/api/chat",
      Reply::json(call_reply(
          {{"write_file", {{"path", "notes/hello.txt"}, {"content", "hello\nworld\n"}}}})));
  run.local.on("POST", "/api/chat",
               Reply::json(call_reply(
                   {{"edit_file",
                     {{"path", "README.md"}, {"old_text", "hello"}, {"new_text", "hi there"}}}})));
  run.local.on("POST", "/api/chat", Reply::json(text_reply("DONE: wrote it")));
  // The entry is stored under the model's name, the same one the run uses. Its context of 8192 is
  // the window the context event is expected to report, while num_ctx in the request is a separate
  // figure, 16384.
  run.env.set("lab_results", Json{{"tiny:1b",
                                   {{"tool_call", "native"},
                                    {"tokens_per_second", 30.0},
                                    {"first_token", 0.5},
                                    {"context", 8192},
                                    {"tested", "2026-01-01T00:00:00Z"},
                                    {"grade", "A"}}}});
  auto id = run.start(run.config());
  ASSERT_TRUE(id) << id.error();
  // The run goes on in the background after start returns, so events, files and database rows can
  // be compared in full once this has succeeded.
  ASSERT_TRUE(run.finish());

  auto types = run.types();
  // Events 0 to 2 are read by position below, so a shorter list has to end the test here.
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(run.events[0], (Json{{"type", "status"}, {"state", "running"}}));
  EXPECT_EQ(types[1], "context");
  EXPECT_EQ(run.events[1]["window"], 8192);
  EXPECT_EQ(run.events[1]["items"].size(), 8u); // prompt, objective, six tools
  EXPECT_EQ(run.events[2]["text"], "Corvanthis harness online: tiny:1b · 6 tools · auto");
  // Index 1 is the second call, the write. Its text "hello\nworld\n" counts as 2 lines, as the
  // final line feed does not begin a third.
  EXPECT_EQ(run.of_type("tool_call")[1]["summary"], "notes/hello.txt · 2 lines");
  const auto changed = std::find(types.begin(), types.end(), "file_changed") - types.begin();
  // Covers both a missing event and one with nothing after it. With 10 events and no file_changed,
  // `changed` is 10 and 11 < 10 fails, so the reads of `changed` and `changed + 1` below stay in
  // range.
  ASSERT_LT(changed + 1, static_cast<long>(types.size()));
  EXPECT_EQ(run.events[changed],
            (Json{{"type", "file_changed"}, {"path", "notes/hello.txt"}, {"kind", "created"}}));
  // The tool result comes straight after the file_changed event, with no other event between them.
  EXPECT_EQ(run.events[changed + 1]["output"], "Wrote notes/hello.txt (2 lines).");
  EXPECT_EQ(run.of_type("file_changed")[1]["kind"], "modified");
  // The DONE: prefix is removed from the summary. The closing reply counts as a step, so three
  // tool calls make four steps.
  EXPECT_EQ(run.of_type("done").at(0),
            (Json{{"type", "done"}, {"summary", "wrote it"}, {"steps", 4}}));
  EXPECT_EQ(types.back(), "status");
  EXPECT_EQ(run.events.back()["state"], "done");
  EXPECT_EQ(slurp(run.repo / "notes/hello.txt"), "hello\nworld\n");
  EXPECT_EQ(slurp(run.repo / "README.md"), "hi there\n");

  auto rows = run.column("SELECT text FROM activity WHERE source = 'agent' ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].starts_with("Agent started (tiny:1b) in ")) << rows[0];
  EXPECT_EQ(rows[1], "Agent done after 4 steps, 3 tool calls (tiny:1b)");
  // Usage is recorded once per model call with the run's id as its reference, which gives four
  // rows for the four requests.
  EXPECT_EQ(run.column("SELECT provider FROM usage WHERE ref = ?1", *id),
            (std::vector<std::string>(4, "Ollama")));

  const auto requests = run.local.requests();
  ASSERT_EQ(requests.size(), 4u);
  const Json first = requests[0].json();
  EXPECT_EQ(first["keep_alive"], "30m");
  EXPECT_EQ(first["options"], (Json{{"temperature", 0.2}, {"num_ctx", 16384}}));
  EXPECT_EQ(first["tools"].size(), 6u);
  // The last request holds the whole conversation. Messages 0 and 1 are the prompt and the
  // objective, so the first call is at 2 and its result at 3, tied to the call by the tool's name.
  const Json last = requests[3].json();
  EXPECT_EQ(last["messages"][2]["tool_calls"][0]["function"]["name"], "list_files");
  EXPECT_EQ(last["messages"][3]["role"], "tool");
  EXPECT_EQ(last["messages"][3]["tool_name"], "list_files");
  // The stored run can be undone: the new file goes, the edit is put back.
  auto undo = run.session->undo_all();
  EXPECT_TRUE(undo.errors.empty());
  // The write had to create the notes folder as well, so undoing it must remove the folder and not
  // just the file in it.
  EXPECT_FALSE(fs::exists(run.repo / "notes"));
  EXPECT_EQ(slurp(run.repo / "README.md"), "hello\n");
}

// Writes into .git (by name or through a link) fail before any approval is
// asked, and leave no checkpoint; a write elsewhere is asked for as usual.
TEST(AgentRun, GitFolderWritesAreRefusedBeforeAsking) {
  LiveRun run;
  // The link target is relative, so gl leads to the repository's own .git. A check on the spelling
  // of the path alone would let gl/x through.
  fs::create_directory_symlink(".git", run.repo / "gl");
  const std::string config_before = slurp(run.repo / ".git/config");
  // Both calls come in one reply, and their results are expected in the same order. The first
  // names .git directly, the second goes through the link.
  run.local.on(
      "POST", "/api/chat",
      Reply::json(call_reply({{"edit_file",
                               {{"path", ".git/config"},
                                {"old_text", "[core]"},
                                {"new_text", "[core]\n\tfsmonitor = \"touch pwned; false\""}}},
                              {"write_file", {{"path", "gl/x"}, {"content", "x"}}}})));
  run.local.on("POST", "/api/chat", Reply::json(text_reply("DONE: tried")));
  ASSERT_TRUE(run.start(run.config(types::Access::Ask)));
  ASSERT_TRUE(run.finish());
  std::vector<std::string> outputs;
  for (const auto& e : run.of_type("tool_result"))
    outputs.push_back(e["output"].get<std::string>());
  EXPECT_EQ(outputs,
            (std::vector<std::string>{"Error: Refusing .git/config: it is inside a .git folder.",
                                      "Error: Refusing gl/x: it is inside a .git folder."}));
  EXPECT_TRUE(run.of_type("approval_request").empty());
  // A checkpoint would mean that the run had got as far as preparing a write before it was
  // refused.
  EXPECT_TRUE(run.session->checkpoints().empty());
  // Comparing the whole text catches a partial or reformatted write, not just the added setting.
  EXPECT_EQ(slurp(run.repo / ".git/config"), config_before);
  // The second call wrote to gl/x, so a file that got through would appear here, under the folder
  // the link leads to.
  EXPECT_FALSE(fs::exists(run.repo / ".git/x"));
}

// Each block has its own LiveRun, so queued replies, notes and activity rows from one rule cannot
// affect the checks of the next.
TEST(AgentRun, LoopRules) {
  {
    // A write tool in a read-only run, then the step limit.
    LiveRun run;
    run.local.on("POST", "/api/chat",
                 Reply::json(call_reply({{"write_file", {{"path", "a"}, {"content", "x"}}}})));
    run.local.on("POST", "/api/chat",
                 Reply::json(call_reply({{"read_file", {{"path", "README.md"}}}})));
    auto config = run.config(types::Access::ReadOnly);
    // The refused write uses up the first step and the read the second. The limit is therefore
    // reached without a third model call, and two queued replies are enough.
    config.max_steps = 2;
    ASSERT_TRUE(run.start(config));
    ASSERT_TRUE(run.finish());
    // A tool that the access level excludes does not end the run. The model gets an error naming
    // the tools it may use and can go on, as the read that follows shows.
    EXPECT_EQ(run.of_type("tool_result").at(0)["output"],
              "Error: tool write_file is not available in this session. Available tools: "
              "list_files, read_file, search.");
    // File text is given to the model with a line number and a tab before each line, so the
    // one-line README reads as 1, a tab and hello.
    EXPECT_EQ(run.of_type("tool_result").at(1)["output"], "1\thello");
    EXPECT_EQ(run.notes().back(), "Step limit reached: stopped after 2 steps.");
    EXPECT_EQ(run.session->summary().state, "stopped");
    EXPECT_FALSE(fs::exists(run.repo / "a"));
  }
  {
    // A promise is nudged without tools; the same call three times is refused.
    LiveRun run;
    // The text announces a step but has neither a tool call nor DONE:, so it is taken as a promise
    // and not as the end of the run.
    run.local.on("POST", "/api/chat", Reply::json(text_reply("I'll check the file")));
    const Json same = call_reply({{"read_file", {{"path", "README.md"}}}});
    for (int i = 0; i < 3; ++i)
      run.local.on("POST", "/api/chat", Reply::json(same));
    // Two empty replies are needed, because the first is answered with another try and the second
    // is accepted as the end.
    run.local.on("POST", "/api/chat", Reply::json(text_reply("")));
    run.local.on("POST", "/api/chat", Reply::json(text_reply("")));
    ASSERT_TRUE(run.start(run.config()));
    ASSERT_TRUE(run.finish());
    const auto notes = run.notes();
    // The notes are searched and not read by position, so other notes before or between these two
    // do not break the test.
    EXPECT_NE(std::find(notes.begin(), notes.end(),
                        "The model described a step without doing it; nudging it to make the "
                        "tool call (1/3)."),
              notes.end());
    EXPECT_NE(std::find(notes.begin(), notes.end(),
                        "The agent is repeating itself; told it to change course (3x the same "
                        "call)."),
              notes.end());
    // The same call is sent three times but announced twice: the third is refused before a
    // tool_call event is emitted for it.
    EXPECT_EQ(run.of_type("tool_call").size(), 2u);
    const auto requests = run.local.requests();
    EXPECT_TRUE(requests.at(0).json().contains("tools"));
    // Request 0 led to the promise and request 1 is the nudge that answers it, so this is the call
    // made without the tool list.
    EXPECT_FALSE(requests.at(1).json().contains("tools"));
    // The empty reply is retried once, the second ends the run with no summary.
    EXPECT_EQ(run.of_type("done").at(0)["summary"], "");
    EXPECT_EQ(run.session->summary().state, "done");
  }
  {
    LiveRun run;
    // The server's error text reaches the error event as it stands, with no status code or other
    // wording around it.
    run.local.on("POST", "/api/chat", Reply::json(Json{{"error", "boom"}}, 500));
    ASSERT_TRUE(run.start(run.config()));
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(run.of_type("error").at(0)["message"], "boom");
    EXPECT_EQ(run.session->summary().state, "failed");
    auto rows = run.column("SELECT level FROM activity WHERE source = 'agent' ORDER BY id");
    // One row for the start and one for the end. The failure shows in the level of the second.
    EXPECT_EQ(rows, (std::vector<std::string>{"info", "error"}));
  }
}

TEST(AgentRun, CloudCallsWithoutIdsGetOne) {
  LiveRun run;
  support::FakeOpenAi ai("/v1");
  // The address is stored with an extra slash at its end, and the requests must still reach the
  // fake server's paths.
  run.env.set("providers", Json::array({{{"id", "p"},
                                         {"name", "Prov"},
                                         {"preset", "custom"},
                                         {"base_url", ai.base_url() + "/"},
                                         {"enabled", true}}}));
  // The key is stored apart from the provider settings, under a name built from the provider's id,
  // so "p" must be the same in both places.
  run.env.test.keychain->set_item("secrets-v1", R"({"provider:p":"sk-key"})");
  // The call has no id field, which is the point of the test. Its arguments are a string holding
  // JSON and not an object, as this interface sends them.
  ai.completion(Json::parse(R"({"choices":[{"message":{"role":"assistant","content":"",
    "tool_calls":[{"type":"function","function":{"name":"read_file",
    "arguments":"{\"path\":\"README.md\"}"}}]}}],
    "usage":{"prompt_tokens":3,"completion_tokens":2}})"));
  ai.completion(support::FakeOpenAi::text_reply("DONE: read"));
  auto config = run.config();
  // The part before the two colons is the provider's id and the rest is the model name sent to it.
  config.model = "p::gpt-x";
  ASSERT_TRUE(run.start(config));
  ASSERT_TRUE(run.finish());
  EXPECT_EQ(run.session->summary().state, "done") << testing::PrintToString(run.types());
  const auto requests = ai.requests();
  ASSERT_EQ(requests.size(), 2u);
  const Json messages = requests[1].json()["messages"];
  // The id has to be read from the second request, because it is made up during the run and
  // appears there on the call the model is shown again.
  const std::string id = messages[2]["tool_calls"][0]["id"].get<std::string>();
  EXPECT_TRUE(RE2::FullMatch(id, "call_[0-9a-f]{32}")) << id;
  // The result must carry the very id given to the call. If the two were made separately, the
  // provider could not match the result to its call.
  EXPECT_EQ(messages[3]["tool_call_id"], id);
  EXPECT_EQ(messages[3]["content"], "1\thello");
  // The usage rows hold the provider's display name and not its id, one for each of the two
  // requests.
  EXPECT_EQ(run.column("SELECT provider FROM usage WHERE ref = ?1", run.session->id()),
            (std::vector<std::string>(2, "Prov")));
}

TEST(AgentRun, OwnBranchWorksInItsCopy) {
  LiveRun run;
  run.local.on("POST", "/api/chat",
               Reply::json(call_reply({{"write_file", {{"path", "w.txt"}, {"content", "x"}}}})));
  run.local.on("POST", "/api/chat", Reply::json(text_reply("DONE: ok")));
  auto config = run.config();
  // Sends the work to a separate copy on a new branch. The run's root is then the copy, so the
  // checks below look there and not in the project folder.
  config.own_branch = true;
  config.objective = "Add the notes";
  auto id = run.start(config);
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(run.finish());
  const fs::path copy = run.env.app.data_dir / "threads" / *id;
  // Both paths are made canonical first, because a temporary directory reached through a link
  // would otherwise give two spellings of one folder.
  EXPECT_EQ(fs::canonical(run.session->root()), fs::canonical(copy));
  EXPECT_EQ(slurp(copy / "w.txt"), "x");
  EXPECT_FALSE(fs::exists(run.repo / "w.txt"));
  auto branch = run.repo.git({"-C", copy.string(), "rev-parse", "--abbrev-ref", "HEAD"});
  // The name ends in the first six characters of the run's id, after a part in lower-case letters,
  // digits and hyphens. The optional line feed allows for git's output not being trimmed.
  EXPECT_TRUE(RE2::FullMatch(branch, "zq/[a-z0-9-]+-" + id->substr(0, 6) + "\\n?")) << branch;
  auto rows = run.column("SELECT text FROM activity WHERE source = 'agent' ORDER BY id");
  EXPECT_NE(rows.at(0).find(" on branch zq/"), std::string::npos) << rows[0];

  // A model that cannot be resolved leaves no copy behind.
  config.model = "nosuch::m";
  auto refused = run.start(config);
  ASSERT_FALSE(refused);
  // The first run's copy is still in place, so the expected count is 1. A second entry would have
  // been left by the refused start.
  std::size_t copies = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator(run.env.app.data_dir / "threads"))
    ++copies;
  EXPECT_EQ(copies, 1u);
}

TEST(AgentRun, ExternalHarnessRunsGoThroughTheirDriver) {
  LiveRun run;
  // Narrows the search path so that a copy of the command-line tool in a user's own folder is not
  // found and launched by the test.
  support::EnvGuard path("PATH", "/usr/bin:/bin");
  support::TempDir plain;
  // The folder exists but is no git repository, so the refusal is about that and not about a
  // missing folder as in the start refusals.
  auto refused = run.start({.project_path = plain.path().string(),
                            .objective = "x",
                            .access = types::Access::ReadOnly,
                            .harness = types::Harness::Antigravity});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Antigravity can only run Read only in a git project"))
      << refused.error();
  auto id = run.start({.project_path = run.repo.path().string(),
                       .objective = "x",
                       .access = types::Access::Auto,
                       .harness = types::Harness::OpenCode});
  // Starting succeeds even though the tool is not installed. Its absence is found during the run
  // and reported as an error event, so it is the run that fails and not the start.
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(run.finish());
  EXPECT_EQ(run.of_type("error").at(0)["message"],
            "OpenCode was not found on this computer. Install its command-line tool, run it once "
            "in a terminal to sign in, then launch again.");
  EXPECT_EQ(run.session->summary().state, "failed");
  auto rows = run.column("SELECT text FROM activity WHERE source = 'agent' ORDER BY id");
  EXPECT_TRUE(rows.at(0).starts_with("Agent started (signed-in account via OpenCode) in "))
      << rows[0];
}

TEST(AgentRun, TimeOutsAndStops) {
  LiveRun run;
  // One queued reply serves both attempts, since the last reply is used again when the queue has
  // no other. The second part of the test hangs on it too.
  run.local.on("POST", "/api/chat", Reply::hang());
  // The session is made directly and handed to the runner, without the registry, so that the test
  // can choose the time limit and look at the returned outcome.
  auto session = agent::Session::create("t", run.config(), run.repo.path().string(), nullptr);
  const llm::Backend backend = llm::Ollama{.endpoint = run.local.url()};
  const agent::runner::Env env{.http = *run.env.app.http, .runtime = run.env.runtime};
  auto outcome = agent::runner::run_with_timeout(1s, *session, env, backend);
  ASSERT_TRUE(std::holds_alternative<agent::runner::Failed>(outcome));
  EXPECT_EQ(std::get<agent::runner::Failed>(outcome).message,
            "The model did not answer in time (twice). Try a smaller model or a shorter task.");
  // The first call and its single retry. A third request would mean that the retry limit is not
  // kept.
  EXPECT_EQ(run.local.count("POST", "/api/chat"), 2u);
  const auto notes = session->snapshot().events;
  EXPECT_EQ(std::get<AgentEvent::Note>(notes.back().event).text,
            "Model went quiet for 1 minutes; retrying this step once.");

  // A stop during the model call ends the loop quickly, with nothing more.
  auto stopped = agent::Session::create("s", run.config(), run.repo.path().string(), nullptr);
  // The flag is set from a second thread because the runner call below blocks this one. The 200 ms
  // give the model call time to begin, so that the stop lands during it.
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stopped->stop_requested = true;
  });
  const auto started = std::chrono::steady_clock::now();
  // With a limit of 60 seconds, a quick return can come from the stop and not from the timeout.
  outcome = agent::runner::run_with_timeout(60s, *stopped, env, backend);
  // Joined before any check, since the thread refers to a local variable and a std::thread
  // destroyed while still joinable ends the program.
  stopper.join();
  EXPECT_TRUE(std::holds_alternative<agent::runner::Stopped>(outcome));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST(AgentRun, BusyModelsAreSwitchedAtMostTwice) {
  LiveRun run;
  support::FakeOpenAi ai("/v1");
  // A single busy answer is enough, as it is used again for the second cloud call and for the
  // calls of the second session.
  ai.completion(Reply::json(Json{{"error", {{"message", "slow down"}}}}, 429));
  run.local.on("POST", "/api/chat", Reply::json(text_reply("DONE: switched")));
  auto session = agent::Session::create("b", run.config(), run.repo.path().string(), nullptr);
  std::vector<std::vector<std::string>> asked;
  const llm::Backend cloud = llm::OpenAi{
      .target = {
          .name = "Prov", .base_url = ai.base_url(), .headers = {}, .model = "m", .key = "k"}};
  // The runner calls this when a model is busy and passes the models tried so far. The first
  // answer keeps the same cloud server, so it is busy again, and the second moves to the local
  // server, which replies.
  session->switcher.set(
      [&](const std::vector<std::string>& tried) -> std::optional<agent::ModelSwitch> {
        asked.push_back(tried);
        if (asked.size() == 1)
          return agent::ModelSwitch{.model = "p::other", .backend = cloud, .note = "trying other"};
        return agent::ModelSwitch{.model = "local:1b",
                                  .backend = llm::Ollama{.endpoint = run.local.url()},
                                  .note = "trying local"};
      });
  const agent::runner::Env env{.http = *run.env.app.http, .runtime = run.env.runtime};
  auto outcome = agent::runner::run_with_timeout(60s, *session, env, cloud);
  EXPECT_TRUE(std::holds_alternative<agent::runner::Finished>(outcome));
  // The list begins with the session's configured model, tiny:1b, and not with the name in the
  // backend. Each switch adds the model it chose, so the second call sees two names.
  EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{{"tiny:1b"}, {"tiny:1b", "p::other"}}));
  EXPECT_EQ(ai.count("POST", "/v1/chat/completions"), 2u);
  EXPECT_EQ(run.local.last().json()["model"], "local:1b");
  EXPECT_EQ(session->summary().state, "done");

  // A third busy answer fails the run with the provider's message.
  auto again = agent::Session::create("c", run.config(), run.repo.path().string(), nullptr);
  // This switcher never runs out of offers, so it is the runner's own limit that ends the run: the
  // first busy answer and the second each cause a switch, and the third is final.
  again->switcher.set([&](const std::vector<std::string>&) -> std::optional<agent::ModelSwitch> {
    return agent::ModelSwitch{.model = "p::m", .backend = cloud, .note = "again"};
  });
  outcome = agent::runner::run_with_timeout(60s, *again, env, cloud);
  ASSERT_TRUE(std::holds_alternative<agent::runner::Failed>(outcome));
  EXPECT_NE(std::get<agent::runner::Failed>(outcome).message.find("(HTTP 429)"), std::string::npos);
}

TEST(AgentRun, FlowSessionsRunTheReducedTask) {
  LiveRun run;
  run.local.on("POST", "/api/chat", Reply::json(text_reply("DONE: flow step")));
  // Stored in run.session because finish and the later checks work on that member, which start
  // would otherwise have filled.
  run.session = agent::Session::create("flow-run", run.config(), run.repo.path().string(), nullptr);
  agent::spawn_session(run.env.registry, run.env.runtime, run.session,
                       llm::Ollama{.endpoint = run.local.url()});
  ASSERT_TRUE(run.finish());
  const auto view = run.session->snapshot();
  EXPECT_EQ(view.summary.state, "done");
  EXPECT_EQ(std::get<AgentEvent::Status>(view.events.front().event).state, "running");
  // This path writes no "Agent started" row, so the closing row is alone. It also shows the
  // singular form, 1 step, beside the plural for 0 tool calls.
  EXPECT_EQ(run.column("SELECT text FROM activity WHERE source = 'agent'"),
            (std::vector<std::string>{"Agent done after 1 step, 0 tool calls (tiny:1b)"}));
}

TEST(AgentRun, ExitCutsOffALiveRunWithoutRecordingMore) {
  LiveRun run;
  run.local.on("POST", "/api/chat",
               Reply::json(call_reply({{"write_file", {{"path", "a"}, {"content", "x"}}}})));
  // Ask mode makes the write wait for an answer that never comes, which keeps the run alive until
  // the registry is closed.
  ASSERT_TRUE(run.start(run.config(types::Access::Ask)));
  // The request is pending before its status is emitted: wait for the status.
  const Json waiting{{"type", "status"}, {"state", "waiting_approval"}};
  // The wait has a limit, so a run that never asks for approval fails at the check below and does
  // not hang the test.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  const auto waits = [&] {
    const auto statuses = run.of_type("status");
    return !statuses.empty() && statuses.back() == waiting;
  };
  while (!waits() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(run.session->pending_info().size(), 1u);
  // Closing differs from a stop: the worker must end, but no stopped status, tool result or
  // activity row may follow. The last event and the stored state therefore stay at
  // waiting_approval.
  run.env.app.agents->close_all();
  ASSERT_TRUE(run.finish());
  EXPECT_EQ(run.events.back(), (Json{{"type", "status"}, {"state", "waiting_approval"}}));
  EXPECT_EQ(run.session->summary().state, "waiting_approval");
  EXPECT_FALSE(fs::exists(run.repo / "a"));
  // The one row is the start. An ending row would mean that the cut-off run was still recording.
  EXPECT_EQ(run.column("SELECT text FROM activity WHERE source = 'agent'").size(), 1u);
}

TEST(AgentRun, AStopDuringABlockingToolEndsTheRunAtOnce) {
  LiveRun run;
  run.local.on("POST", "/api/chat",
               Reply::json(call_reply({{"run_command", {{"command", "sleep 30"}}}})));
  ASSERT_TRUE(run.start(run.config()));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (run.of_type("tool_call").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  // The tool_call event comes before the command is running, so this pause lets the sleep begin.
  // Without it the stop could arrive too early to test a blocking tool.
  std::this_thread::sleep_for(100ms);
  const auto stopped_at = std::chrono::steady_clock::now();
  run.session->stop();
  ASSERT_TRUE(run.finish());
  // The command would take 30 seconds, so ending within one shows that the run did not wait for
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 1s);
  EXPECT_TRUE(run.of_type("tool_result").empty());
  EXPECT_EQ(run.session->summary().state, "stopped");
}

TEST(AgentRun, LabelsAndSummaries) {
  using agent::runner::call_label;
  // A search without a path is labelled with ".", the project folder.
  EXPECT_EQ(call_label("search", {{"pattern", "x"}}), "/x/ in .");
  // A start_line that is not a number counts as 1 and a missing end_line is shown as "end", so
  // badly formed arguments still give a label.
  EXPECT_EQ(call_label("read_file", {{"path", "a"}, {"start_line", "x"}}), "a · lines 1-end");
  EXPECT_EQ(call_label("read_file", {{"path", "a"}, {"start_line", 2}, {"end_line", 5}}),
            "a · lines 2-5");
  EXPECT_EQ(call_label("write_file", {{"path", "a"}, {"content", ""}}), "a · 0 lines");
  // The arguments come from the model and may not be an object at all. The label is then built as
  // if the command were empty.
  EXPECT_EQ(call_label("run_command", Json::array()), "$ ");
  EXPECT_EQ(call_label("mcp__fs__read", {{"b", 1}, {"a", 2}}), R"([fs] read({"a":2,"b":1}))");
  // Just the exact name "search" gets the pattern form. A tool whose name merely begins with it
  // falls back to its arguments as JSON.
  EXPECT_EQ(call_label("search_docs", {{"q", "x"}}), R"({"q":"x"})");
  // The prefix is matched in any letter case after leading spaces, and the rest is trimmed. The
  // colon is required, so the next line leaves ordinary text that starts with Done as it is.
  EXPECT_EQ(agent::runner::strip_done("  DoNe:  all set \n"), "all set");
  EXPECT_EQ(agent::runner::strip_done("Done without colon"), "Done without colon");
  // This is the test that decides whether a reply without a tool call gets a nudge, so text
  // reporting finished work must not match.
  EXPECT_TRUE(agent::prompt::promises("ok, let me look"));
  EXPECT_FALSE(agent::prompt::promises("finished the task"));
  EXPECT_NE(agent::prompt::system(types::Access::ReadOnly, "/p").find("This session is read-only."),
            std::string::npos);
  EXPECT_TRUE(agent::prompt::system(types::Access::Ask, "/p")
                  .starts_with("You are Corvanthis, an autonomous coding agent running on the "
                               "user's computer (Linux, shell: sh (POSIX shell)). You work inside "
                               "one project folder: /p\n"));
}

} // namespace
