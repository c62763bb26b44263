// Probe runs and the arena through corvanthis-ipc, on a fresh data folder.
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_server.h"
#include "support/live_process.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "types/json.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::Reply;
using types::Json;

// Each run() starts a process of its own, so what one call stores reaches the next through the
// data folder. The two home variables point into a temporary folder, which keeps the account's
// real folders out of the test.
struct Ipc {
  support::FakeOllama local;
  support::TempDir home{"corvanthis-lab-home"};
  support::TempDir data{"corvanthis-lab-data"};

  std::vector<std::string> argv(std::vector<std::string> args) const {
    // `args` is a copy, so the caller's list stays as it was. The program and its data folder go
    // in front of the command.
    args.insert(args.begin(),
                {support::built_program("src/shell/corvanthis-ipc"), "--data-dir", data.path()});
    return args;
  }
  std::vector<std::string> env() const {
    return {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string()};
  }
  // The output lines of one call.
  std::vector<std::string> run(const std::string& command, const Json& args) const {
    // The arguments travel as one JSON string. A bad exit code is only an EXPECT, because a
    // function that returns a value cannot use ASSERT; the lines are returned even then.
    auto r = support::run_process(argv({command, args.dump()}), {.env = env()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    std::vector<std::string> lines;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);)
      lines.push_back(line);
    return lines;
  }
};

// A structured call of read_file with the path notes.txt, which earns the verdict "native". Its 30
// prompt tokens are part of the usage total checked later.
Json tool_reply() {
  return Json::parse(R"({"message":{"role":"assistant","content":"","tool_calls":[
    {"function":{"name":"read_file","arguments":{"path":"notes.txt"}}}]},
    "done":true,"prompt_eval_count":30,"eval_count":8})");
}
// Durations are in nanoseconds: 120 tokens in 3 s give 40 tokens per second, and 0.5 s of loading
// plus 0.25 s of prompt reading give a first token at 0.75 s.
Json speed_reply() {
  return Json::parse(R"({"message":{"role":"assistant","content":"1 2"},"done":true,
    "prompt_eval_count":20,"eval_count":120,"eval_duration":3000000000,
    "load_duration":500000000,"prompt_eval_duration":250000000})");
}

TEST(LabIpc, ProbeRunEventsThenTheStoredGrade) {
  Ipc ipc;
  // Replies are handed out in the order they are added: the tool test comes first and gets the
  // call, the speed test second and gets the timings.
  ipc.local.on("POST", "/api/chat", Reply::json(tool_reply()));
  ipc.local.on("POST", "/api/chat", Reply::json(speed_reply()));
  ipc.local.show({{"model_info", {{"llama.context_length", 8192}}}});
  ipc.run("set_setting", {{"key", "endpoint"}, {"value", ipc.local.url()}});

  auto lines =
      ipc.run("lab_run", {{"runId", "r"}, {"models", {"m"}}, {"onEvent", "__CHANNEL__:1"}});
  // An ASSERT, since the lines are indexed below: three events, then the command's own answer.
  ASSERT_EQ(lines.size(), 4u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], R"(EVENT 1 {"type":"started","model":"m","index":0,"total":1})");
  // The test time differs from run to run, so the line is matched by what stands before and after
  // it.
  EXPECT_TRUE(lines[1].starts_with(
      R"(EVENT 1 {"type":"result","model":"m","result":{"tool_call":"native","tokens_per_second":40.0,"first_token":0.75,"context":8192,"tested":")"))
      << lines[1];
  EXPECT_TRUE(lines[1].ends_with(R"(","grade":"A"}})")) << lines[1];
  EXPECT_EQ(lines[2], R"(EVENT 1 {"type":"finished","cancelled":false})");
  EXPECT_EQ(lines[3], "null");

  auto snapshot = Json::parse(ipc.run("lab_snapshot", Json::object()).at(0));
  EXPECT_EQ(snapshot["results"]["m"]["grade"], "A");
  EXPECT_EQ(snapshot["history"][0]["model"], "m");
  auto activity = ipc.run("list_activity", {{"limit", 10}}).at(0);
  EXPECT_NE(activity.find("Lab probe \u00b7 m \u00b7 A"), std::string::npos) << activity;
  auto usage = Json::parse(ipc.run("usage_by_ref", {{"refs", {"lab"}}}).at(0));
  // Both chats are metered under the ref "lab": 30 input tokens of the tool test and 20 of the
  // speed test make 50.
  EXPECT_EQ(usage["lab"]["calls"], 2) << usage.dump();
  EXPECT_EQ(usage["lab"]["input"], 50) << usage.dump();
}

TEST(LabIpc, CancelOverStdinEndsAHangingSpeedTest) {
  Ipc ipc;
  ipc.local.on("POST", "/api/chat", Reply::json(tool_reply()));
  ipc.local.on("POST", "/api/chat", Reply::hang());
  // A live process rather than run(), because the cancel has to reach the same process while the
  // run is still going.
  support::LiveProcess tool(ipc.argv({"--stdin"}), ipc.env());
  auto starts = [](std::string prefix) {
    return [prefix](const std::string& line) { return line.starts_with(prefix); };
  };
  // The run reads the endpoint, so the setting goes first, with a wait between the two.
  tool.write("set_setting " + Json{{"key", "endpoint"}, {"value", ipc.local.url()}}.dump() + "\n");
  tool.write("wait\n");
  tool.write(R"(lab_run {"runId":"r","models":["m"],"onEvent":"__CHANNEL__:1"})"
             "\n");
  ASSERT_TRUE(tool.wait_for(starts("EVENT 1 "), 5s));
  const auto deadline = Clock::now() + 5s;
  // The first chat is answered at once and the second hangs, so a count of two means that the
  // speed test is under way. The deadline keeps a run that never gets there from looping for ever.
  while (ipc.local.count("POST", "/api/chat") < 2 && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  // The loop also ends at its deadline, so the count is checked again before the cancel.
  ASSERT_EQ(ipc.local.count("POST", "/api/chat"), 2u);
  const auto cancelled_at = Clock::now();
  tool.write(R"(lab_cancel {"runId":"r"})"
             "\n");
  auto finished = tool.wait_for(starts(R"(EVENT 1 {"type":"finished")"), 5s);
  ASSERT_TRUE(finished);
  EXPECT_LT(Clock::now() - cancelled_at, 1s); // a poll of 200 ms, with room for a loaded machine
  EXPECT_EQ(*finished, R"(EVENT 1 {"type":"finished","cancelled":true})");
  tool.write("wait\n");
  tool.write("lab_snapshot {}\n");
  tool.close_input();
  EXPECT_EQ(tool.wait(10s), 0);
  std::string out;
  for (const auto& line : tool.lines())
    out += line + "\n";
  EXPECT_NE(out.find(R"(ANSWER 3 null)"), std::string::npos) << out;
  // A cancelled run leaves no trace in the store, although its tool test had already succeeded.
  // The two checks below show that the model was reported neither as graded nor as failed.
  EXPECT_NE(out.find(R"({"results":{},"history":[]})"), std::string::npos) << out;
  EXPECT_EQ(out.find(R"("type":"result")"), std::string::npos) << out;
  EXPECT_EQ(out.find(R"("type":"failed")"), std::string::npos) << out;
}

TEST(LabIpc, ArenaStreamsEachContenderInTurn) {
  Ipc ipc;
  // This one reply serves both contenders.
  ipc.local.on("POST", "/api/chat",
               Reply::ndjson({{{"message", {{"role", "assistant"}, {"content", "hi"}}}},
                              {{"done", true}, {"eval_count", 1}, {"eval_duration", 1000000}}}));
  ipc.run("set_setting", {{"key", "endpoint"}, {"value", ipc.local.url()}});
  auto lines = ipc.run("arena_run", {{"runId", "a"},
                                     {"models", {"m", " ", "n"}},
                                     {"prompt", "hi"},
                                     {"onEvent", "__CHANNEL__:1"}});
  // The blank name is dropped before numbering, so "n" gets index 1 rather than 2. Each of the two
  // contenders takes three lines, from 0 and from 3, and then come the finished event and the
  // answer: 2 * 3 + 2 = 8.
  ASSERT_EQ(lines.size(), 8u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], R"(EVENT 1 {"type":"start","index":0,"model":"m"})");
  EXPECT_EQ(lines[3], R"(EVENT 1 {"type":"start","index":1,"model":"n"})");
  EXPECT_EQ(lines[6], R"(EVENT 1 {"type":"finished","cancelled":false})");
  EXPECT_EQ(lines[7], "null");
}

} // namespace
