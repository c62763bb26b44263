/*
 * Runs whole flows through the command dispatcher against a fake Ollama server and checks what a
 * user would see: events, questions, records, history and files. A test starts a flow on a
 * channel, waits for events there, answers a question with flow_decide or ends the run with
 * flow_stop, and then reads the record in the "finished" event. Shell commands and agents really
 * run, in temporary folders. The last tests call the drafting and text helpers directly, with a
 * scripted host in place of a model.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include <sys/resource.h>

#include <fmt/format.h>

#include "agent/registry.h"
#include "flows/commands.h"
#include "flows/describe.h"
#include "flows/runner/decisions.h"
#include "flows/runner/exec.h"
#include "store/settings.h"
#include "support/app_env.h"
#include "support/fake_server.h"
#include "support/ipc_session.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace flows {
namespace {

using types::Json;
using namespace std::chrono_literals;

// Config defaults to an empty object, since a plain default Json would be null and not a set of
// settings.
Json node(std::string id, std::string kind, Json config = Json::object()) {
  return {{"id", std::move(id)},
          {"kind", std::move(kind)},
          {"x", 0},
          {"y", 0},
          {"config", std::move(config)}};
}
Json wire(std::string from, std::string to, std::string port = "out") {
  return {{"id", from + "-" + to}, {"from", from}, {"from_port", port}, {"to", to}};
}
Json flow_of(std::string name, Json nodes, Json edges) {
  return {{"name", std::move(name)}, {"nodes", std::move(nodes)}, {"edges", std::move(edges)}};
}
// The closing line of a streamed chat. The counts 7 and 3 turn up again in the usage row that the
// first test compares.
Json reply_lines(const std::string& text) {
  return {{"message", {{"role", "assistant"}, {"content", text}}},
          {"done", true},
          {"prompt_eval_count", 7},
          {"eval_count", 3}};
}

// Whether a process of exactly this command line (NUL-separated) is alive.
bool process_running(const std::string& cmdline) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // Processes can end while /proc is being walked. The error code keeps that from throwing, and
    // a cmdline that is gone by then reads as empty and matches nothing.
    std::error_code ec;
    if (!entry.is_directory(ec)) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The whole line must match, with its NULs, so a shell that merely has the same words inside a
    // longer command is not counted.
    if (text == cmdline) return true;
  }
  return false;
}

// Gives each test a fresh application with its own decisions, agents and fake server. The helpers
// tie a run to a channel number, so a test that starts several runs can use a new channel for each
// and not mistake an old "finished" for the one it waits for.
class FlowRuns : public ::testing::Test {
protected:
  void SetUp() override {
    env.app.decisions = std::make_shared<runner::Decisions>();
    env.app.agents = std::make_shared<agent::Registry>();
    // The endpoint has to point at the fake server before a flow starts, or model calls would go
    // elsewhere.
    env.set("endpoint", local.url());
    register_commands(env.dispatcher);
  }
  // Waits for work still in the dispatcher, which may use the environment and the server, before
  // those members are destroyed.
  void TearDown() override { env.dispatcher.wait_idle(); }

  // Starts a run on channel `channel`; the run id, or the error text.
  std::string start(const Json& flow, int channel = 1) {
    // The channel is passed as a text of the form "__CHANNEL__:1", and the events of the run are
    // later looked up under that number.
    auto id =
        env.call("flow_run", {{"flow", flow}, {"onEvent", fmt::format("__CHANNEL__:{}", channel)}});
    // A run id has 36 characters, so tests check the length and print the error text when it does
    // not fit.
    return id ? id->get<std::string>() : "ERROR " + id.error();
  }
  std::vector<Json> events(int channel = 1) {
    std::vector<Json> out;
    for (const auto& text : env.channels->events(channel))
      out.push_back(Json::parse(text));
    return out;
  }
  // Waits for the first event of `type` (and `node`, when given) and returns it.
  Json wait_event(std::string_view type, int channel = 1, std::chrono::milliseconds limit = 20s) {
    // Every round looks through the channel from its start, so an event that came before the call
    // is found at once. The first match is returned, even if later ones exist.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& event : events(channel))
        if (event["type"] == type) return event;
      std::this_thread::sleep_for(10ms);
    }
    // Marks the test as failed but does not end it. The caller goes on with a null value, so
    // further failures may follow from this one.
    ADD_FAILURE() << "no " << type << " event";
    return nullptr;
  }
  Json record_of(int channel = 1) { return wait_event("finished", channel)["record"]; }
  // Declared before env, so it is destroyed after it: the server still answers while the
  // application shuts down.
  support::FakeOllama local;
  support::AppEnv env;
};

TEST_F(FlowRuns, PromptChainStreamsEventsBodyUsageAndHistory) {
  // The prompt node names no model, so the run has to pick one from this list of installed models.
  local.tags(Json::array({{{"name", "llama3.2:3b"}}}));
  // The reply comes in two pieces, "  Hel" and "lo  ". They are joined first and trimmed at the
  // ends, which gives the "Hello" expected below.
  local.chat({{{"message", {{"role", "assistant"}, {"content", "  Hel"}}}, {"done", false}},
              reply_lines("lo  ")});
  const Json flow = flow_of(
      "N",
      Json::array({node("s", "start", {{"text", "hi"}}),
                   node("p", "prompt", {{"template", "Say {{input}}"}}), node("o", "output")}),
      Json::array({wire("s", "p"), wire("p", "o")}));
  const std::string id = start(flow);
  ASSERT_EQ(id.size(), 36u) << id;
  const Json record = record_of();
  EXPECT_EQ(record["status"], "done");
  EXPECT_EQ(record["result"], "Hello");
  EXPECT_EQ(record["id"], id);
  // Run times in the flows' own form: an offset, no trailing zeros of a fraction.
  static const std::regex time_form(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  for (const char* key : {"started_at", "finished_at"}) {
    const std::string text = record[key].get<std::string>();
    EXPECT_TRUE(std::regex_match(text, time_form)) << text;
    EXPECT_FALSE(text.ends_with("000+00:00")) << text;
  }

  // Each event is cut down to one short line, so the order of a whole run can be compared as a
  // list.
  std::vector<std::string> shape;
  for (const auto& event : events()) {
    std::string line = event["type"].get<std::string>();
    if (event.contains("state")) line += " " + event["state"].get<std::string>();
    // The first ten characters of a log text are left out of the comparison. They end in two
    // blanks, as the check on "  run N" further down shows.
    if (event["type"] == "log") line += " " + event["text"].get<std::string>().substr(10);
    if (event["type"] == "node_output") line += " " + event["node_id"].get<std::string>();
    shape.push_back(line);
  }
  // The prompt's own progress comes between its "-> PROMPT" and its final output.
  const std::vector<std::string> head = {
      "run_started",     "node_state waiting", "node_state waiting", "node_state waiting",
      "log run N",       "node_state running", "log -> START",       "node_output s",
      "node_state done", "log ok START",       "node_state running", "log -> PROMPT",
      "node_output p"};
  // Guards the ranges below: head has 13 entries and tail 10, so a run long enough for the first
  // is long enough for the second.
  ASSERT_GE(shape.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(shape.begin(), shape.begin() + head.size()), head);
  const std::vector<std::string> tail = {
      "node_output p", "node_state done", "log ok PROMPT", "node_state running", "log -> OUTPUT",
      "node_output o", "node_state done", "log ok OUTPUT", "log finished",       "finished"};
  // Both ends are compared and the middle is left open, because the number of progress events for
  // the prompt is not fixed. The prompt's last output still has to come before its "done".
  EXPECT_EQ(std::vector<std::string>(shape.end() - tail.size(), shape.end()), tail);
  // The fifth event, after run_started and one waiting state for each of the three nodes, is the
  // log line that opens the run.
  EXPECT_TRUE(events()[4]["text"].get<std::string>().ends_with("  run N"));

  // The server also gets requests other than chats, so the body is picked by path; with several
  // chats the last would count.
  const auto chats = local.requests();
  std::string body;
  for (const auto& request : chats)
    if (request.path == "/api/chat") body = request.body;
  // The whole body is compared, so a change in the default options sent to the model shows up
  // here. "{{input}}" has been replaced by the start text "hi".
  EXPECT_EQ(body, R"({"keep_alive":"30m","messages":[{"content":"Say hi","role":"user"}],)"
                  R"("model":"llama3.2:3b","options":{"num_ctx":8192,"temperature":0.4},)"
                  R"("stream":true,"think":false})");
  // The finished event can arrive before the command has done its last bookkeeping, so usage,
  // activity and history are read once the dispatcher is idle.
  env.dispatcher.wait_idle();
  // The row carries the 7 and 3 from the last reply and the id of the run, which ties the use of
  // the model to this run.
  EXPECT_EQ(env.test.usage_rows(), std::vector<std::string>{"flow llama3.2:3b 7 3 0 " + id});
  const auto rows = env.test.activity();
  EXPECT_NE(std::ranges::find(rows, "info flows Flow \"N\" started (3 nodes)"), rows.end());
  EXPECT_NE(std::ranges::find(rows, "info flows Flow \"N\" done"), rows.end());
  auto history = env.call("flow_history");
  ASSERT_TRUE(history) << history.error();
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0]["log"].size(), record["log"].size());
}

TEST_F(FlowRuns, RouterChoosesAPortAndMergeHeadsDeliveringSources) {
  local.tags(Json::array({{{"name", "llama3.2:3b"}}}));
  // The model answers with a sentence, not a bare route. The route is found inside it whatever the
  // case, and the port is then named as the node spells it, "Support".
  local.chat({reply_lines("Please send this to SUPPORT.")});
  const Json flow = flow_of(
      "R",
      Json::array({node("s", "start", {{"text", "help"}}),
                   node("r", "router", {{"routes", "Billing, Support"}}),
                   node("b", "merge", {{"title", "B"}}), node("u", "merge", {{"title", "U"}}),
                   node("a", "start", {{"text", "x"}, {"title", "A"}}), node("m", "merge"),
                   node("o", "output")}),
      Json::array({wire("s", "r"), wire("r", "b", "Billing"), wire("r", "u", "Support"),
                   wire("a", "m"), wire("u", "m"), wire("b", "m"), wire("m", "o")}));
  ASSERT_EQ(start(flow).size(), 36u);
  const Json record = record_of();
  EXPECT_EQ(wait_event("chosen")["port"], "Support");
  EXPECT_EQ(record["status"], "done");
  // B's branch was not chosen, so it adds no heading. A is listed after U but wired into the merge
  // first, and it comes first here. U has a single source and passes "help" on without a heading,
  // and that text is the router's input, not the model's reply.
  EXPECT_EQ(record["result"], "### A\nx\n\n### U\nhelp");
  for (const auto& n : record["nodes"])
    if (n["id"] == "b") {
      EXPECT_EQ(n["state"], "skipped");
    }
}

TEST_F(FlowRuns, NodeFailuresAndTheMissingModelSentence) {
  // With no installed models and none set on the node, the prompt cannot run.
  local.tags(Json::array());
  const Json flow =
      flow_of("F",
              Json::array({node("s", "start"), node("p", "prompt"),
                           node("k", "skill", {{"skill", " x "}}), node("o", "output")}),
              Json::array({wire("s", "p"), wire("s", "k"), wire("p", "o")}));
  ASSERT_EQ(start(flow).size(), 36u);
  const Json record = record_of();
  EXPECT_EQ(record["status"], "failed");
  std::map<std::string, Json> by_id;
  for (const auto& n : record["nodes"])
    by_id[n["id"].get<std::string>()] = n;
  // The prompt and the skill both hang on START, and both report their own error: a failed node
  // does not keep the other branch from running. The output behind the failed prompt is skipped,
  // not failed.
  EXPECT_EQ(by_id["p"]["error"],
            "No model to use. Pick one on the node, or install an Ollama model.");
  // The skill was set as " x " and is looked up and named without the blanks.
  EXPECT_EQ(by_id["k"]["error"],
            "The skill \"x\" was not found. Open the Skills page to see what is installed.");
  EXPECT_EQ(by_id["o"]["state"], "skipped");
}

TEST_F(FlowRuns, ShellDecisionsAllowDenyAndOneRunAtATime) {
  support::TempDir folder("flow-shell");
  auto shell_flow = [&](std::string command, std::string start_text = "hello") {
    return flow_of(
        "S",
        Json::array({node("s", "start", {{"text", start_text}}),
                     node("c", "shell", {{"command", command}, {"cwd", folder.path().string()}})}),
        Json::array({wire("s", "c")}));
  };
  // One row for success, one for a failing command and one for a refusal. A failure puts the exit
  // status in front of what the command had printed, while success begins with "exit 0".
  struct Case {
    std::string command;
    bool allow;
    std::string output;
    std::string error;
  } cases[] = {
      {"echo \"$FLOW_INPUT\"", true, "exit 0\nhello\n", ""},
      {"echo out; exit 3", true, "", "Command exited with status 3.\nout\n"},
      {"echo never", false, "", "The command was not approved."},
  };
  int channel = 10;
  for (const auto& c : cases) {
    // Each row gets its own channel (11, 12, 13), so the waits below cannot find events of the run
    // before.
    ++channel;
    const std::string id = start(shell_flow(c.command), channel);
    ASSERT_EQ(id.size(), 36u) << id;
    const Json decision = wait_event("decision", channel);
    // The question shows the command, the folder and the size of the input but not the input
    // itself: "hello" is told as 5 characters.
    EXPECT_EQ(decision["text"], fmt::format("$ {}\nin {}\n\nFLOW_INPUT: 5 characters from the "
                                            "previous node",
                                            c.command, folder.path().string()));
    EXPECT_EQ(decision["note"], "Run this command?");
    const auto listed = env.app.decisions->waiting();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].title, "SHELL");
    // The first run still waits for its answer and so counts as active. The second start is
    // refused at once and not queued.
    EXPECT_EQ(start(shell_flow("true"), 99), "ERROR A flow is already running. Stop it first.");
    ASSERT_TRUE(env.call("flow_decide", {{"runId", id}, {"nodeId", "c"}, {"allow", c.allow}}));
    // The first answer uses the question up, so a second one, even a different one, finds nothing
    // to decide.
    EXPECT_EQ(env.call("flow_decide", {{"runId", id}, {"nodeId", "c"}, {"allow", true}}).error(),
              "Nothing is waiting on that node (it may already be resolved).");
    const Json record = record_of(channel);
    const Json& shell = record["nodes"][1];
    if (c.error.empty()) {
      EXPECT_EQ(shell["output"], c.output);
    } else {
      EXPECT_EQ(shell["error"], c.error);
    }
  }
}

// The input a shell node passes fits one environment string, cut on a
// character boundary, and the question counts what is passed.
TEST_F(FlowRuns, ShellInputFitsTheEnvironmentInWholeCharacters) {
  support::TempDir folder("flow-input");
  // Linux takes at most 131,072 bytes for one environment string with 4 KiB pages. "FLOW_INPUT="
  // and the closing NUL take 12, which leaves 131,060. That holds 43,686 whole characters of three
  // bytes, or 131,058 bytes. Plain letters meet the limit of 100,000 characters first, and a short
  // input passes uncut.
  struct Case {
    std::string input;
    std::size_t chars, bytes;
  } cases[] = {
      {[] {
         std::string kanji;
         for (int i = 0; i < 50'000; ++i)
           kanji += "語";
         return kanji;
       }(),
       43'686, 131'058},
      {std::string(150'000, 'a'), 100'000, 100'000},
      {"h\xC3\xA9", 2, 3},
  };
  int channel = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chars);
    // printf with %s adds no line break, so wc counts exactly the bytes that reached the shell.
    const std::string command = "printf %s \"$FLOW_INPUT\" | wc -c";
    const Json flow = flow_of(
        "S",
        Json::array({node("s", "start", {{"text", c.input}}),
                     node("c", "shell", {{"command", command}, {"cwd", folder.path().string()}})}),
        Json::array({wire("s", "c")}));
    const std::string id = start(flow, ++channel);
    ASSERT_EQ(id.size(), 36u) << id;
    EXPECT_EQ(wait_event("decision", channel)["text"],
              fmt::format("$ {}\nin {}\n\nFLOW_INPUT: {} characters from the previous node",
                          command, folder.path().string(), c.chars));
    ASSERT_TRUE(env.call("flow_decide", {{"runId", id}, {"nodeId", "c"}, {"allow", true}}));
    // The question above counts characters and this output counts bytes. For "hé" they are 2 and
    // 3, so mixing them up would fail here.
    EXPECT_EQ(record_of(channel)["nodes"][1]["output"], fmt::format("exit 0\n{}\n", c.bytes));
  }
}

TEST_F(FlowRuns, ShellOutputIsReadAtThePipesRate) {
  // 50,000,000 bytes of 8-byte lines of 5 characters: the kept tail is 1200 lines.
  support::TempDir folder("flow-big");
  // "ü€ab" takes 2, 3, 1 and 1 bytes, and the line break makes 8. So 50,000,000 bytes are exactly
  // 6,250,000 lines and the output does not end in the middle of one.
  const Json flow =
      flow_of("L",
              Json::array({node("s", "start"), node("c", "shell",
                                                    {{"command", "yes 'ü€ab' | head -c 50000000"},
                                                     {"cwd", folder.path().string()}})}),
              Json::array({wire("s", "c")}));
  // The peak memory of this process is taken before and after. A peak does not go down, so the
  // difference shows how far the run pushed it up.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const std::string id = start(flow, 4);
  wait_event("decision", 4);
  // The clock starts when the answer is given, so the time spent waiting for the question is not
  // counted.
  const auto allowed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(env.call("flow_decide", {{"runId", id}, {"nodeId", "c"}, {"allow", true}}));
  const Json record = record_of(4);
  EXPECT_LT(std::chrono::steady_clock::now() - allowed_at, 15s);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // Linux reports this value in KiB, so the limit is 100 MiB. The child's own memory is not in it,
  // but output held here without a bound would be.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 100 * 1024);
  std::string lines;
  // 1200 lines of five characters are 6000 characters, the part of the output that is kept.
  for (int i = 0; i < 1200; ++i)
    lines += "ü€ab\n";
  EXPECT_EQ(record["nodes"][1]["output"], "exit 0\n" + lines);
}

TEST_F(FlowRuns, StopKillsTheShellGroupAndBackgroundOutputDoesNotHang) {
  support::TempDir folder("flow-stop");
  const Json stop_flow = flow_of("T",
                                 Json::array({node("s", "start"),
                                              node("c", "shell",
                                                   {{"command", "sleep 61.25 & sleep 61.25"},
                                                    {"cwd", folder.path().string()}}),
                                              node("o", "output")}),
                                 Json::array({wire("s", "c"), wire("c", "o")}));
  const std::string id = start(stop_flow, 2);
  ASSERT_EQ(id.size(), 36u);
  wait_event("decision", 2);
  ASSERT_TRUE(env.call("flow_decide", {{"runId", id}, {"nodeId", "c"}, {"allow", true}}));
  // Gives the shell a moment to start both sleeps. Stopping sooner might leave nothing to kill,
  // and the check below would prove little.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(env.call("flow_stop", {{"runId", id}}));
  const auto stopped_at = std::chrono::steady_clock::now();
  const Json record = record_of(2);
  // The sleeps last over a minute, so a record within two seconds shows that the run did not wait
  // for them.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 2s);
  EXPECT_EQ(record["status"], "stopped");
  EXPECT_EQ(record["nodes"][1]["error"], "Stopped.");
  EXPECT_EQ(record["nodes"][2]["state"], "skipped");
  EXPECT_TRUE(record["log"].back().get<std::string>().ends_with("  stopped"));
  EXPECT_EQ(env.call("flow_stop", {{"runId", id}}).error(), "That run is not active.");
  // Killed processes may take a moment to vanish from /proc, so the check is repeated for up to
  // two seconds, 40 times 50 ms. The odd length 61.25 keeps an unrelated sleep from matching.
  bool gone = false;
  for (int i = 0; i < 40 && !gone; ++i, std::this_thread::sleep_for(50ms))
    gone = !process_running(std::string("sleep\0"
                                        "61.25\0",
                                        12));
  EXPECT_TRUE(gone);

  // The sleep in the background keeps the output pipe open after the shell has ended. A reader
  // that waits for the end of the pipe would take seven seconds, so the limit of three shows that
  // the end of the shell is what counts.
  const Json background = flow_of(
      "B",
      Json::array({node("s", "start"),
                   node("c", "shell",
                        {{"command", "(sleep 7 &); echo ok"}, {"cwd", folder.path().string()}})}),
      Json::array({wire("s", "c")}));
  const std::string second = start(background, 3);
  wait_event("decision", 3);
  const auto allowed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(env.call("flow_decide", {{"runId", second}, {"nodeId", "c"}, {"allow", true}}));
  EXPECT_EQ(record_of(3)["nodes"][1]["output"], "exit 0\nok\n");
  EXPECT_LT(std::chrono::steady_clock::now() - allowed_at, 3s);
}

TEST_F(FlowRuns, StopWhileAGateWaitsWithdrawsTheDecision) {
  const Json flow =
      flow_of("G", Json::array({node("s", "start"), node("g", "gate", {{"note", "   "}})}),
              Json::array({wire("s", "g")}));
  const std::string id = start(flow);
  // A note of nothing but blanks counts as no note, and the gate asks its standard question.
  EXPECT_EQ(wait_event("decision")["note"], "Continue?");
  ASSERT_TRUE(env.call("flow_stop", {{"runId", id}}));
  EXPECT_EQ(record_of()["status"], "stopped");
  // The question must go when the run stops, or a user could still answer for a run that has
  // ended. A late answer gets the same error as one given twice.
  EXPECT_TRUE(env.app.decisions->waiting().empty());
  EXPECT_EQ(env.call("flow_decide", {{"runId", id}, {"nodeId", "g"}, {"allow", true}}).error(),
            "Nothing is waiting on that node (it may already be resolved).");
}

// A denied gate undoes its agents but leaves what the user changed since.
TEST_F(FlowRuns, AgentNodeRunsAnOrdinaryRunAndADeniedGateUndoesIt) {
  support::TempDir project("flow-agent");
  // Five replies are queued and used up in order. The first run takes two, a write and the end;
  // the second takes three, since it writes other.txt as well. A change in how many requests an
  // agent makes would shift replies from one run to the other.
  local.on("POST", "/api/chat",
           support::Reply::json(support::ollama_write_reply("hello.txt", "hi\n")));
  local.on("POST", "/api/chat", support::Reply::json(support::ollama_done_reply()));
  local.on("POST", "/api/chat",
           support::Reply::json(support::ollama_write_reply("hello.txt", "hi\n")));
  local.on("POST", "/api/chat",
           support::Reply::json(support::ollama_write_reply("other.txt", "other\n")));
  local.on("POST", "/api/chat", support::Reply::json(support::ollama_done_reply()));
  const Json flow = flow_of("A",
                            Json::array({node("s", "start"),
                                         node("a", "agent",
                                              {{"project", project.path().string()},
                                               {"access", "auto"},
                                               {"model", "llama3.2:3b"},
                                               {"template", "Write hello.txt"}}),
                                         node("g", "gate"), node("o", "output")}),
                            Json::array({wire("s", "a"), wire("a", "g"), wire("g", "o")}));
  const std::string first = start(flow, 4);
  // An agent takes several model calls before the gate is reached, so the wait is longer than
  // usual.
  wait_event("decision", 4, 60s);
  // The agent's change is already on disk while the gate asks. Denying therefore has to undo work,
  // not just hold it back.
  EXPECT_TRUE(std::filesystem::exists(project / "hello.txt"));
  const Json relayed = wait_event("agent", 4);
  const std::string session = relayed["session_id"].get<std::string>();
  // The session id relayed to the flow's channel leads to an ordinary entry among the agents, so
  // it can be looked up like a run started by hand.
  EXPECT_TRUE(env.app.agents->get(session).has_value());
  ASSERT_TRUE(env.call("flow_decide", {{"runId", first}, {"nodeId", "g"}, {"allow", true}}));
  const Json kept = record_of(4);
  EXPECT_EQ(kept["status"], "done");
  // The gate hands on what it received, so the output ends with the agent's closing text and its
  // list of changed files.
  EXPECT_EQ(kept["result"], "ok\n\nFiles changed: hello.txt");

  // With the file removed, the second run creates it anew, just as the first did.
  std::filesystem::remove(project / "hello.txt");
  const std::string second = start(flow, 5);
  wait_event("decision", 5, 60s);
  // Changes the file between the agent's write and the answer. The undo then finds a text the
  // agent did not write and must leave it alone.
  support::write_file(project / "hello.txt", "hi\nmy own notes\n");
  ASSERT_TRUE(env.call("flow_decide", {{"runId", second}, {"nodeId", "g"}, {"allow", false}}));
  const Json undone = record_of(5);
  EXPECT_EQ(undone["nodes"][2]["error"],
            fmt::format("Stopped at the gate. The changes of {} were undone. Left as they are, "
                        "since they changed after the agent wrote them: hello.txt.",
                        undone["nodes"][1]["title"].get<std::string>()));
  EXPECT_EQ(support::read_file(project / "hello.txt"), "hi\nmy own notes\n");
  // The same undo does remove other.txt, which nobody touched since: each file is judged by
  // itself, so one that was changed does not hold back the rest.
  EXPECT_FALSE(std::filesystem::exists(project / "other.txt"));
  const auto rows = env.test.activity();
  EXPECT_TRUE(std::ranges::any_of(rows, [](const std::string& row) {
    return row.starts_with("info agent Agent started from a flow (llama3.2:3b) in ");
  }));
}

// Two agents write the same file in turn: undone newest first, each finds
// the file as it left it, so the second's write and then the first's go.
// Only a file changed by nobody else is put back; with nothing undone the
// gate names only what it left.
TEST_F(FlowRuns, ADeniedGateUndoesItsAgentsNewestFirst) {
  support::TempDir project("flow-agents");
  // Each agent takes two replies, a write and the end. The first therefore writes "one" and the
  // second "two" over it.
  for (const char* text : {"one\n", "two\n"}) {
    local.on("POST", "/api/chat", support::Reply::json(support::ollama_write_reply("f.txt", text)));
    local.on("POST", "/api/chat", support::Reply::json(support::ollama_done_reply()));
  }
  const auto agent_node = [&](const char* id) {
    return node(id, "agent",
                {{"project", project.path().string()},
                 {"access", "auto"},
                 {"model", "llama3.2:3b"},
                 {"template", "Write f.txt"}});
  };
  const Json flow =
      flow_of("B",
              Json::array({node("s", "start"), agent_node("a1"), agent_node("a2"),
                           node("g", "gate"), node("o", "output")}),
              Json::array({wire("s", "a1"), wire("a1", "a2"), wire("a2", "g"), wire("g", "o")}));
  const std::string id = start(flow, 6);
  wait_event("decision", 6, 60s);
  EXPECT_EQ(support::read_file(project / "f.txt"), "two\n");
  ASSERT_TRUE(env.call("flow_decide", {{"runId", id}, {"nodeId", "g"}, {"allow", false}}));
  const Json record = record_of(6);
  // The titles come in the order of the undoing, the later agent first.
  EXPECT_EQ(record["nodes"][3]["error"],
            fmt::format("Stopped at the gate. The changes of {}, {} were undone.",
                        record["nodes"][2]["title"].get<std::string>(),
                        record["nodes"][1]["title"].get<std::string>()));
  // Undoing the second agent finds "two" and puts "one" back; undoing the first then finds its own
  // "one" and removes the file it had created. The other way round, the first would find "two" and
  // leave the file.
  EXPECT_FALSE(std::filesystem::exists(project / "f.txt"));

  // The first run used up the four replies, so the same four are queued again.
  for (const char* text : {"one\n", "two\n"}) {
    local.on("POST", "/api/chat", support::Reply::json(support::ollama_write_reply("f.txt", text)));
    local.on("POST", "/api/chat", support::Reply::json(support::ollama_done_reply()));
  }
  const std::string again = start(flow, 7);
  wait_event("decision", 7, 60s);
  // "mine" is what neither agent wrote, so both leave the file alone. It is still named just once
  // in the message, and no agent is listed as undone.
  support::write_file(project / "f.txt", "mine\n");
  ASSERT_TRUE(env.call("flow_decide", {{"runId", again}, {"nodeId", "g"}, {"allow", false}}));
  EXPECT_EQ(record_of(7)["nodes"][3]["error"],
            "Stopped at the gate. Left as they are, since they changed after the agent wrote "
            "them: f.txt.");
  EXPECT_EQ(support::read_file(project / "f.txt"), "mine\n");
}

TEST_F(FlowRuns, DescribeIsCancelledAndLogged) {
  local.on("POST", "/api/chat", support::Reply::hang());
  // Cancelling when nothing is being drafted is no error and answers null, just as a real cancel
  // does.
  EXPECT_EQ(env.call("flow_describe_cancel").value(), Json(nullptr));
  // The call blocks until the draft is done or cancelled, and the server does not answer, so it
  // needs a thread of its own.
  auto answer = std::async(std::launch::async, [&] {
    return env.call("flow_describe", {{"description", "sort mail"}, {"model", " M "}});
  });
  // Waits up to two seconds for the request to reach the server. A cancel sent earlier might find
  // nothing to cancel, and the draft would then hang.
  for (int i = 0; i < 200 && local.count("POST", "/api/chat") == 0; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(env.call("flow_describe_cancel").value(), Json(nullptr));
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get().error(), "Cancelled.");
  const auto rows = env.test.activity();
  // The model was given as " M " and is logged without the blanks, and a cancel is logged as a
  // warning.
  EXPECT_NE(std::ranges::find(rows, "warn flows Describe failed with M: Cancelled."), rows.end());
}

// A host that hands out prepared replies in order and notes the prompts it was given. A test must
// put in at least as many replies as there will be calls, since taking the front of an empty list
// is undefined. Agents and skills fail plainly, and undoing reports nothing.
class FakeHost final : public runner::Host {
public:
  std::vector<runner::Reply> replies;
  std::vector<std::string> prompts;
  runner::Reply complete(std::string_view, std::string_view prompt, const runner::Progress&,
                         std::stop_token) override {
    prompts.emplace_back(prompt);
    // Copied before the erase, which would destroy the reply it came from.
    auto next = replies.front();
    replies.erase(replies.begin());
    return next;
  }
  runner::Reply agent(const runner::AgentJob&, const runner::AgentEvents&,
                      std::stop_token) override {
    return std::unexpected(std::string("no agent"));
  }
  runner::Reply skill(std::string_view) override {
    return std::unexpected(std::string("no skill"));
  }
  runner::AgentUndo undo_agent(const std::string&) override { return {}; }
};

TEST(FlowDraft, RefusalsRetriesAndTheKeptDraft) {
  FakeHost host;
  // No replies are set yet, so both refusals have to come before the model is asked. 4001
  // characters are too many, and the 4000 used next are accepted.
  EXPECT_EQ(describe::draft(host, std::nullopt, "m", std::string(4001, 'a')).error(),
            "That description is too long (over 4000 characters). Shorten it.");
  EXPECT_EQ(describe::draft(host, std::nullopt, "m", "  ").error(),
            "Describe the job in a sentence or two first.");
  // Neither reply holds a flow, and the draft gives up after the second. The error then shows the
  // last reply, cut from 2000 characters to 1024.
  host.replies = {std::string("no json"), std::string(2000, 'x')};
  auto failed = describe::draft(host, std::nullopt, "m", std::string(4000, 'a'));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("The model could not draft a valid flow: "));
  EXPECT_TRUE(
      failed.error().ends_with("\n\nIts last reply began:\n" + std::string(1024, 'x') + "\u2026"));
  ASSERT_EQ(host.prompts.size(), 2u);
  // The retry repeats the first prompt in full and adds the failed reply and the reason, so the
  // model sees what to correct.
  EXPECT_TRUE(host.prompts[1].starts_with(host.prompts[0] +
                                          "\nYour previous reply was:\nno json\n\n"
                                          "Your flow was invalid: "));

  host.prompts.clear();
  // The flow sits between other words, its nodes have no positions, its wire has no id and there
  // is no START. It is still accepted at the first attempt: a START is put in front and the
  // changes are reported as warnings.
  host.replies = {std::string("Here you go: {\"name\":\"D\",\"nodes\":[{\"id\":\"p\",\"kind\":"
                              "\"prompt\"},{\"id\":\"o\",\"kind\":\"output\"}],\"edges\":"
                              "[{\"from\":\"p\",\"from_port\":\"out\",\"to\":\"o\"}]} ok")};
  auto drafted = describe::draft(host, std::nullopt, "m", "job");
  ASSERT_TRUE(drafted) << drafted.error();
  EXPECT_EQ(drafted->attempts, 1u);
  EXPECT_EQ(drafted->flow.nodes.front().kind, model::NodeKind::Start);
  EXPECT_FALSE(drafted->warnings.empty());

  // An error from the host itself ends the drafting and is passed on as it is, without the
  // sentence about an invalid flow.
  host.replies = {std::string("nope"), std::unexpected(std::string("Cancelled."))};
  EXPECT_EQ(describe::draft(host, std::nullopt, "m", "job").error(), "Cancelled.");
}

TEST(FlowExec, TextHelpers) {
  // Each placeholder is replaced. A template without one gets the input after an empty line, so
  // the input is not lost, and a blank template gives the input alone.
  EXPECT_EQ(runner::render("Summarise: {{input}} and {{input}}", "x"), "Summarise: x and x");
  EXPECT_EQ(runner::render("Summarise this", "x"), "Summarise this\n\nx");
  EXPECT_EQ(runner::render("   ", "x"), "x");
  // The word must match exactly. Anything else, even " ask" or "Auto", falls back to read-only, so
  // a slip in a setting gives an agent fewer rights and not more.
  EXPECT_EQ(runner::access_of("ask"), types::Access::Ask);
  EXPECT_EQ(runner::access_of(" ask"), types::Access::ReadOnly);
  EXPECT_EQ(runner::access_of("auto"), types::Access::Auto);
  EXPECT_EQ(runner::access_of("Auto"), types::Access::ReadOnly);
  // Seeds are hexadecimal with or without "0x": 1F is 1 × 16 + 15 = 31. The prefix must be in
  // lower case, a lone sign is no number, and the 17 digits below do not fit into 64 bits.
  EXPECT_EQ(runner::parse_seed("0x1F"), runner::parse_seed("1f"));
  EXPECT_EQ(runner::parse_seed("0x1F"), 31u);
  EXPECT_EQ(runner::parse_seed("0X1F"), std::nullopt);
  EXPECT_EQ(runner::parse_seed("zz"), std::nullopt);
  EXPECT_EQ(runner::parse_seed("+"), std::nullopt);
  EXPECT_EQ(runner::parse_seed("1ffffffffffffffff"), std::nullopt);
  // The lower bound makes every seed eight hexadecimal digits long. Fifty draws cannot prove the
  // range, but they catch a generator that leaves it often.
  for (int i = 0; i < 50; ++i) {
    const auto seed = runner::random_seed();
    EXPECT_GE(seed, 0x10000000u);
    EXPECT_LE(seed, 0xFFFFFFFEu);
  }
  EXPECT_EQ(runner::first_line("a\r\nb"), "a");
  // The first call passes at once. The next one, after about 10 ms, is too soon, and after 80 ms
  // more it passes again, so the interval lies between those times.
  runner::Throttle throttle;
  EXPECT_TRUE(throttle.ready());
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(throttle.ready());
  std::this_thread::sleep_for(80ms);
  EXPECT_TRUE(throttle.ready());
}

TEST(FlowDescribe, PromptExamplesAndCuts) {
  // The example in the prompt has its keys sorted and its nodes without positions, so the model is
  // not shown coordinates to fill in.
  const std::string prompt = describe::build_prompt("do it");
  EXPECT_TRUE(
      prompt.find(
          R"({"edges":[{"from":"standup-start1","from_port":"out","to":"standup-shell2"},{"from":"standup-shell2","from_port":"out","to":"standup-prompt3"},{"from":"standup-prompt3","from_port":"out","to":"standup-output4"}],"name":"Standup from Git","nodes":[{"config":{},"id":"standup-start1","kind":"start"},{"config":{"command":"git log --since='1 day ago' --stat --oneline 2>&1 | head -80","title":"GIT LOG"},"id":"standup-shell2","kind":"shell"},{"config":{"template":"Write a short standup update (Yesterday / Today / Blockers) from this git activity:\n\n{{input}}","title":"STANDUP"},"id":"standup-prompt3","kind":"prompt"},{"config":{},"id":"standup-output4","kind":"output"}]})") !=
      std::string::npos);
  EXPECT_TRUE(prompt.ends_with("\n\nNow the job. Reply with the JSON only.\nJOB: do it\n"));
  // Pins the length of the instructions before the examples to 1600 bytes, so even a small change
  // to that text is noticed here.
  EXPECT_EQ(prompt.find("\n\nExample 1"), 1600u);
  // The example shows the agent with "ask", while the built-in triage template has "read_only" for
  // its bug hunter; the two texts are not the same.
  EXPECT_NE(describe::example("triage")->find(R"("access":"ask","template":"Investigate)"),
            std::string::npos);
  EXPECT_EQ(describe::example("nope"), std::nullopt);
  // The "é" takes two bytes, at positions 1024 and 1025. A cut at 1024 bytes would split it, so
  // the whole character is dropped and the ellipsis follows the 1023 letters. A short text gets no
  // ellipsis.
  const std::string long_text = std::string(1023, 'a') + "\u00e9";
  EXPECT_EQ(describe::head(long_text), std::string(1023, 'a') + "\u2026");
  EXPECT_EQ(describe::head("short"), "short");
}

} // namespace
} // namespace flows
