// Ask-mode runs through corvanthis-ipc --stdin: approvals answered, denied and
// cut short by a stop, on one program state.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "mcp/config.h"
#include "support/fake_server.h"
#include "support/git_repo.h"
#include "support/live_process.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "types/json.h"

namespace {

using namespace std::chrono_literals;
using support::Reply;
using types::Json;

// The tests vary the path alone. The file text comes from the fake, and the preview expected
// further down shows it as the single line hi.
Json write_reply(const std::string& path) {
  return support::FakeOllama::write_file_reply(path);
}
// The text has no tool call and starts with DONE:, which is what lets a run that receives it end
// as done.
Json done_reply() {
  return {{"message", {{"role", "assistant"}, {"content", "DONE: ok"}}}, {"done", true}};
}

// Gives no value if no such line comes within the timeout. Callers put a space at the end of the
// prefix, so that "EVENT 1 " does not also match a line for channel 10.
std::optional<std::string> line_starting(support::LiveProcess& tool, const std::string& prefix,
                                         std::chrono::milliseconds timeout) {
  return tool.wait_for([&](const std::string& line) { return line.starts_with(prefix); }, timeout);
}

// Ends the input and waits for the tool's exit status.
std::optional<int> finish(support::LiveProcess& tool, std::chrono::milliseconds timeout) {
  // The input has to be closed before the wait: the tool takes its commands from standard input,
  // and the end of that input is how it learns that no more will come.
  tool.close_input();
  return tool.wait(timeout);
}

// Members are destroyed in reverse order of declaration, so the process goes before the
// directories, the repository and the model server it works with. Keep tool declared after them.
struct Ipc {
  support::FakeOllama local;
  support::GitRepo repo;
  support::TempDir home{"corvanthis-agent-home"};
  support::TempDir data{"corvanthis-agent-data"};
  std::unique_ptr<support::LiveProcess> tool;
  // Number of commands written so far. The tool's ANSWER and ERROR lines carry this number, so
  // each command must go through send or later replies are matched to the wrong one.
  int line = 0;

  explicit Ipc(std::vector<std::string> env = {}) {
    // Both variables point into the temporary home, which keeps the program away from the real
    // user's files. The tool server test also relies on this when it puts its mcp.json under that
    // home.
    env.push_back("HOME=" + home.path().string());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    tool = std::make_unique<support::LiveProcess>(
        std::vector<std::string>{support::built_program("src/shell/corvanthis-ipc"), "--data-dir",
                                 data.path().string(), "--stdin"},
        env);
    // These are commands 1 and 2, so the first one a test sends is number 3. The endpoint must be
    // set before a run starts, because it directs model calls to the fake server.
    send("set_setting " + Json{{"key", "endpoint"}, {"value", local.url()}}.dump());
    send("wait");
  }
  // The text must be a single line, since the line feed added here ends the command. The JSON
  // arguments meet this because dump() without an indent writes one line and escapes line feeds
  // inside strings.
  int send(const std::string& text) {
    tool->write(text + "\n");
    return ++line;
  }
  // Starts a run (ask, unless `access` says otherwise) on channel `channel`; its id.
  std::string start(int channel, const std::string& access = "ask", Json more = Json::object()) {
    // The project is the temporary repository, so files a run writes can be checked there through
    // repo.
    Json config = {{"project_path", repo.path().string()},
                   {"model", "tiny:1b"},
                   {"objective", "write"},
                   {"access", access}};
    // Copied in after the defaults, so a key in `more` replaces a default of the same name or adds
    // a new one, as {"mcp", true} does.
    for (auto& [key, value] : more.items())
      config[key] = value;
    // The number after __CHANNEL__: comes back in the run's EVENT lines, and this is how event and
    // types tell several runs of one process apart.
    const int k = send(
        "agent_start " +
        Json{{"config", config}, {"onEvent", "__CHANNEL__:" + std::to_string(channel)}}.dump());
    auto answer = line_starting(*tool, "ANSWER " + std::to_string(k) + " ", 10s);
    // This function returns a value, so an ASSERT macro cannot be used here. The failure is
    // recorded and an empty id is returned, which the test then carries on with.
    EXPECT_TRUE(answer);
    if (!answer) return {};
    // "ANSWER " takes up positions 0 to 6, so a search from 7 finds the space after the number
    // however many digits it has. In `ANSWER 12 "ab"` that space is at 9 and the JSON starts at
    // 10.
    return Json::parse((*answer).substr((*answer).find(' ', 7) + 1)).get<std::string>();
  }
  // The next event of `type` on the channel.
  Json event(int channel, const std::string& type) {
    const std::string prefix = "EVENT " + std::to_string(channel) + " ";
    // Events of other types are read and dropped, so a test must ask for events in the order they
    // arrive. The ten seconds apply to each line, not to the whole search.
    while (auto next = line_starting(*tool, prefix, 10s)) {
      Json e = Json::parse((*next).substr(prefix.size()));
      if (e["type"] == type) return e;
    }
    ADD_FAILURE() << "no " << type << " event on channel " << channel;
    return nullptr;
  }
  // The types of the channel's events so far, in order.
  std::vector<std::string> types(int channel) const {
    const std::string prefix = "EVENT " + std::to_string(channel) + " ";
    std::vector<std::string> out;
    // Goes through the recorded output from its start, so events that event() has already passed
    // over are listed here too.
    for (const auto& l : tool->lines())
      if (l.starts_with(prefix)) {
        Json e = Json::parse(l.substr(prefix.size()));
        // A status event is listed with its state, as in "status:stopped", so tests can look for
        // one particular state by plain string comparison.
        out.push_back(e["type"] == "status" ? "status:" + e["state"].get<std::string>()
                                            : e["type"].get<std::string>());
      }
    return out;
  }
};

// The result includes the first match itself. If there is no match it is empty, which callers must
// check before they count anything in it.
std::vector<std::string> after(const std::vector<std::string>& all, const std::string& first) {
  auto it = std::find(all.begin(), all.end(), first);
  return {it, all.end()};
}

TEST(AgentIpc, AskModeApprovalsDenialsAndStop) {
  Ipc ipc;
  // Replies are handed out in the order they are queued. The first two runs use two each, a write
  // and an ending, and the third is stopped while its write waits, so it needs no ending.
  ipc.local.on("POST", "/api/chat", Reply::json(write_reply("x.txt")));
  ipc.local.on("POST", "/api/chat", Reply::json(done_reply()));
  ipc.local.on("POST", "/api/chat", Reply::json(write_reply("y.txt")));
  ipc.local.on("POST", "/api/chat", Reply::json(done_reply()));
  ipc.local.on("POST", "/api/chat", Reply::json(write_reply("z.txt")));

  // Allowed: the preview of a new file, then the write.
  const std::string first = ipc.start(1);
  Json request = ipc.event(1, "approval_request");
  EXPECT_EQ(request["preview"], "--- /dev/null\n+++ b/x.txt\n@@ -1,0 +1,1 @@\n+hi\n");
  // An approval is matched by the run's id together with the approval_id from the request event,
  // so the event has to be read before the answer can be sent.
  ipc.send("agent_approve " +
           Json{{"id", first}, {"approvalId", request["approval_id"]}, {"allow", true}}.dump());
  ipc.event(1, "done");
  // Other event types are left out, so the comparison fixes just the order that matters: the file
  // changes after the approval is resolved, and the tool result follows the change.
  std::vector<std::string> order;
  for (const auto& type : ipc.types(1))
    if (type.starts_with("approval") || type == "file_changed" || type == "tool_result")
      order.push_back(type);
  EXPECT_EQ(order, (std::vector<std::string>{"approval_request", "approval_resolved",
                                             "file_changed", "tool_result"}));
  EXPECT_TRUE(std::filesystem::exists(ipc.repo / "x.txt"));

  // Denied: the model reads the refusal, nothing is written.
  const std::string second = ipc.start(2);
  request = ipc.event(2, "approval_request");
  ipc.send("agent_approve " +
           Json{{"id", second}, {"approvalId", request["approval_id"]}, {"allow", false}}.dump());
  // A denial still yields a tool result, so the model gets another turn. That turn takes the
  // fourth queued reply and ends the run as done.
  EXPECT_EQ(ipc.event(2, "tool_result")["output"],
            "The user denied this action. Do not retry it; choose another approach or finish.");
  ipc.event(2, "done");
  EXPECT_FALSE(std::filesystem::exists(ipc.repo / "y.txt"));

  // Stopped while waiting.
  const std::string third = ipc.start(3);
  ipc.event(3, "approval_request");
  ipc.send("agent_stop " + Json{{"id", third}}.dump());
  // Stopping the run settles the pending approval as not allowed, although no agent_approve was
  // sent for it.
  EXPECT_EQ(ipc.event(3, "approval_resolved")["allowed"], false);
  ipc.send("wait");
  // The process has to end before the events are examined, because the checks below are about what
  // did not come after the stop.
  EXPECT_EQ(finish(*ipc.tool, 20s), 0);
  const auto events = after(ipc.types(3), "status:stopped");
  // Without this check a missing stopped status would leave an empty list, and both counts of zero
  // below would pass without having tested anything.
  ASSERT_FALSE(events.empty()) << testing::PrintToString(ipc.types(3));
  EXPECT_EQ(std::count(events.begin(), events.end(), "status:running"), 0);
  EXPECT_EQ(std::count(events.begin(), events.end(), "tool_result"), 0);
  EXPECT_FALSE(std::filesystem::exists(ipc.repo / "z.txt"));
}

// Tool calls nested 200,000 deep, in each form a reply can carry them: the
// program stays up; the reply that is itself too deep fails the run, the
// others read as no arguments or no call.
TEST(AgentIpc, DeepToolCallsEndTheRunWithoutACrash) {
  // The brackets balance, so the text is well-formed JSON of 400,000 characters and its depth is
  // the one unusual thing about it.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  // The body is joined as plain text, so the test itself never has to build or write out a JSON
  // value of that depth.
  auto reply = [](const std::string& message) {
    return Reply::text(R"({"message":)" + message + R"(,"done":true})", 200, "application/json");
  };
  struct Case {
    // The forms differ in where the brackets sit: in the reply's own JSON, inside a string used as
    // arguments, or inside the message text. In the last two the reply itself stays shallow.
    std::string form;
    Reply reply;
    std::string last; // the run's last event: its type, and an error's message
  } cases[] = {
      {"object",
       reply(R"({"role":"assistant","content":"","tool_calls":[{"function":{"name":"read_file",)"
             R"("arguments":)" +
             deep + "}}]}"),
       "error Ollama sent a reply that is not JSON."},
      {"string",
       reply(R"({"role":"assistant","content":"","tool_calls":[{"function":{"name":"read_file",)"
             R"("arguments":")" +
             deep + "\"}}]}"),
       "done"},
      {"text call",
       reply(R"({"role":"assistant","content":"{\"name\":\"read_file\",\"arguments\":)" + deep +
             "}\"}"),
       "done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    // Each case gets its own process, so its exit status at the end speaks for that case alone.
    Ipc ipc;
    ipc.local.on("POST", "/api/chat", c.reply);
    // Needed by the cases that survive the first reply and call the model again. The "object" case
    // fails on the first reply and leaves this one unused.
    ipc.local.on("POST", "/api/chat", Reply::json(done_reply()));
    ipc.start(1, "read_only");
    const std::string type = c.last.starts_with("error") ? "error" : "done";
    const Json event = ipc.event(1, type);
    // For an error the type and message are joined to match `last`. A missing message gives "error
    // " and so shows up as a mismatch.
    EXPECT_EQ(type == "error" ? "error " + event.value("message", "") : type, c.last);
    // An exit status of 0 is the evidence that the program did not crash on the nesting.
    EXPECT_EQ(finish(*ipc.tool, 20s), 0);
  }
}

// What the model's paths and the project's names cannot do through a run.
TEST(AgentIpc, PathsWithANulAndNamesWithALineFeed) {
  Ipc ipc;
  ipc.repo.write(".env", "SECRET=1\n");
  ipc.repo.write("new\nline.txt", "needle\n");
  using namespace std::string_literals;
  // The paths holding a NUL use the s suffix, since a plain literal would be cut at the NUL and
  // become ".env". The output for list_files stays empty because it is checked by parts in the
  // loop.
  struct Case {
    std::string tool;
    Json args;
    std::string output;
  } cases[] = {
      {"write_file",
       {{"path", ".env\0.example"s}, {"content", "A=1\n"}},
       "Error: Cannot open \".env\\0.example\": the path holds a NUL character."},
      {"edit_file",
       {{"path", ".env\0"s}, {"old_text", "SECRET"}, {"new_text", "X"}},
       "Error: Cannot open \".env\\0\": the path holds a NUL character."},
      {"list_files", {{"path", "."}, {"depth", 1}}, ""},
      {"search", {{"pattern", "needle"}}, "\"new\\nline.txt\":1:needle"},
  };
  int channel = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    // The two replies are queued per case and used up by its run, so the next case starts with its
    // own tool call.
    ipc.local.on("POST", "/api/chat", Reply::json(support::FakeOllama::call_reply(c.tool, c.args)));
    ipc.local.on("POST", "/api/chat", Reply::json(done_reply()));
    ipc.start(++channel);
    const std::string output = ipc.event(channel, "tool_result")["output"];
    if (c.tool == "list_files") {
      // The listing has other entries as well, so parts of it are checked: the name must stand
      // quoted and escaped at the start of a line, and its raw form, which would look like two
      // entries, must be absent.
      EXPECT_NE(output.find("\n\"new\\nline.txt\""), std::string::npos) << output;
      EXPECT_EQ(output.find("new\nline"), std::string::npos) << output;
    } else {
      EXPECT_EQ(output, c.output);
    }
    ipc.event(channel, "done");
    const auto types = ipc.types(channel);
    // These runs are in ask mode, so having no request shows that the two write calls were turned
    // down before the user was asked.
    EXPECT_EQ(std::count(types.begin(), types.end(), "approval_request"), 0);
  }
  // A path cut at its NUL would have changed .env, and one with the NUL dropped would have created
  // .env.example.
  EXPECT_EQ(support::read_file(ipc.repo / ".env"), "SECRET=1\n");
  EXPECT_FALSE(std::filesystem::exists(ipc.repo / ".env.example"));
  EXPECT_EQ(finish(*ipc.tool, 20s), 0);
}

TEST(AgentIpc, ToolServersOfARunThroughTheCommand) {
  Ipc ipc;
  const auto everything = std::filesystem::path(CORVANTHIS_SOURCE_DIR) /
                          "tests/support/mcp-servers/node_modules/@modelcontextprotocol/"
                          "server-everything/dist/index.js";
  // The three entries cover a server that starts, one whose command does not exist and one that is
  // disabled.
  support::write_file(
      ipc.home / ".corvanthis/mcp.json",
      mcp::config::file_text({{.name = "everything",
                               .command = "node",
                               .args = {everything.string()},
                               .trusted = true},
                              {.name = "ghost", .command = "nope"},
                              {.name = "off", .command = "node", .enabled = false}}));
  // The tool is named mcp__, the server name, two more underscores and the server's own tool name,
  // so this call goes to echo on "everything".
  ipc.local.on(
      "POST", "/api/chat",
      Reply::json(
          {{"message",
            {{"role", "assistant"},
             {"content", ""},
             {"tool_calls",
              {{{"function",
                 {{"name", "mcp__everything__echo"}, {"arguments", {{"message", "hi"}}}}}}}}}},
           {"done", true}}));
  ipc.local.on("POST", "/api/chat", Reply::json(done_reply()));
  ipc.start(1, "auto", {{"mcp", true}});
  // The two notes are read in order, the connected server first. One server failing does not keep
  // the run from using the other.
  EXPECT_EQ(ipc.event(1, "note")["text"], "MCP connected · everything: 13 tools");
  const std::string failed = ipc.event(1, "note")["text"];
  EXPECT_TRUE(failed.starts_with("MCP failed · ghost: Could not find \"nope\".")) << failed;
  EXPECT_EQ(ipc.event(1, "tool_result")["output"], "Echo: hi");
  ipc.event(1, "done");
  EXPECT_EQ(finish(*ipc.tool, 20s), 0);
  // Read after the process has ended, so the last request is the run's second model call, which
  // carries the echo result back to the model.
  const auto sent = ipc.local.requests().back().json();
  EXPECT_EQ(sent["messages"].back()["content"], "Echo: hi");
}

TEST(AgentIpc, StartRefusalsThroughTheCommand) {
  Ipc ipc;
  const std::string missing = (ipc.repo / "missing").string();
  // Sent directly instead of through start, which waits for an ANSWER line and would time out, as
  // a refusal comes back as ERROR. The folder is missing too, so the message shows that the model
  // is checked first.
  const int k = ipc.send(
      "agent_start " +
      Json{{"config",
            {{"project_path", missing}, {"model", ""}, {"objective", "x"}, {"access", "auto"}}},
           {"onEvent", "__CHANNEL__:1"}}
          .dump());
  auto answer = line_starting(*ipc.tool, "ERROR " + std::to_string(k) + " ", 20s);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer), "ERROR " + std::to_string(k) + " Choose a model first.");
  EXPECT_EQ(finish(*ipc.tool, 10s), 0);
}

TEST(AgentIpc, ARunThatEndsLeavesAPictureOfItsPage) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  // The browser setting must be passed to the constructor, because the process gets its
  // environment when it is launched there.
  Ipc ipc({"CORVANTHIS_CHROME=" + std::string(CORVANTHIS_SOURCE_DIR) +
           "/tests/support/chromium-no-sandbox"});
  support::write_file(ipc.repo / "index.html",
                      "<html><body style='margin:0;background:#ff0000'></body></html>");
  ipc.local.on("POST", "/api/chat", Reply::json(done_reply()));
  const std::string id = ipc.start(1);
  ipc.event(1, "done");
  // The picture is taken on a task of its own after the run ends.
  Json shot;
  // The answer is not an object until a picture exists, so the question is repeated up to 60 times
  // with half a second between tries, about 30 seconds of pauses in total.
  for (int i = 0; i < 60 && !shot.is_object(); ++i) {
    const int k = ipc.send("preview_latest_screenshot " + Json{{"runId", id}}.dump());
    auto answer = line_starting(*ipc.tool, "ANSWER " + std::to_string(k) + " ", 10s);
    ASSERT_TRUE(answer);
    shot = Json::parse(answer->substr(answer->find(' ', 7) + 1));
    if (!shot.is_object()) std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(shot.is_object()) << "no picture after the run";
  // The characters after the comma are the PNG signature in base64, so this checks the content as
  // well as the declared type.
  EXPECT_TRUE(shot["data_url"].get<std::string>().starts_with("data:image/png;base64,iVBORw0KGgo"));
  const auto path = std::filesystem::path(shot["path"].get<std::string>());
  // Pictures are kept in the data directory under the run's id, so those of different runs do not
  // mix.
  EXPECT_EQ(path.parent_path(), ipc.data.path() / "previews" / id);
  EXPECT_EQ(path.extension(), ".png");
  EXPECT_EQ(finish(*ipc.tool, 20s), 0);
}

} // namespace
