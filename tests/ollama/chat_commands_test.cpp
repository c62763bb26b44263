/*
 * Checks sending and cancelling a chat at two levels: by calling the commands inside the test
 * process, and by running the built command-line program against fake model servers. A command
 * gives one answer, while the reply travels as numbered channel events, so a chat that fails or is
 * cancelled still answers null and its last event tells what happened. Cancelling goes by chat id,
 * not by channel. The program tests store the server address first, and the later chat finds it
 * through the shared data folder.
 */
#include <thread>

#include "commands_fixture.h"
#include "support/live_process.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ollama::test::CommandsTest;
using types::Json;

using ChatCommandsTest = CommandsTest;

const Json kMessages = Json::parse(R"([{"role":"user","content":"hi"}])");

// The number after "__CHANNEL__:" is the one the tests later pass to channels->events, and "c1" is
// the id a cancel must name.
Json send_args(const Json& options, const std::string& channel = "__CHANNEL__:1") {
  return {{"chatId", "c1"},
          {"model", "m"},
          {"messages", kMessages},
          {"options", options},
          {"onEvent", channel}};
}

// One unfinished line of a streamed reply, as the chat endpoint sends it.
Json token(const std::string& text) {
  return {{"message", {{"role", "assistant"}, {"content", text}}}, {"done", false}};
}

TEST_F(ChatCommandsTest, Arguments) {
  // A key that is absent and a key that is null are refused with different messages, so both are
  // tried.
  Json missing = send_args(Json::object());
  missing.erase("options");
  // Only the start of each message is compared, which leaves the detail after the colon free.
  // num_ctx has to be a whole number that is not negative, so both -1 and 1.5 are refused.
  const std::pair<Json, std::string> rejected[] = {
      {missing, "command chat_send missing required key options"},
      {send_args(nullptr), "invalid args `options` for command `chat_send`: "},
      {send_args(Json::array({1, 2})), "invalid args `options` for command `chat_send`: "},
      {send_args({{"num_ctx", -1}}), "invalid args `options` for command `chat_send`: "},
      {send_args({{"num_ctx", 1.5}}), "invalid args `options` for command `chat_send`: "},
      {send_args({{"temperature", "hot"}}), "invalid args `options` for command `chat_send`: "},
      {send_args({{"think", 1}}), "invalid args `options` for command `chat_send`: "},
      {send_args(Json::object(), "1"), "invalid channel value `1`, expected a string in the "
                                       "`__CHANNEL__:ID` format"},
  };
  for (const auto& [args, want] : rejected)
    EXPECT_TRUE(call("chat_send", args).starts_with(want)) << args.dump();
  // Arguments are checked before anything starts: a refused call sends no event and makes no
  // request.
  EXPECT_TRUE(channels->events(1).empty());
  EXPECT_EQ(local.requests().size(), 0u);

  local.chat({token("x"), {{"done", true}}});
  // Options may also come as an array read by position: 0.5 is the temperature, null leaves its
  // option out, and true is think. In the request, think stands beside options and not within
  // them.
  EXPECT_EQ(call("chat_send", send_args(Json::array({0.5, nullptr, true}))), "<ok> null");
  auto body = local.last().json();
  EXPECT_EQ(body["options"], Json::parse(R"({"temperature":0.5})"));
  EXPECT_EQ(body["think"], true);
  // The unknown key "other" is accepted but not passed on to the server.
  EXPECT_EQ(call("chat_send", send_args({{"temperature", 0.2}, {"other", 1}})), "<ok> null");
  EXPECT_EQ(local.last().json()["options"], Json::parse(R"({"temperature":0.2})"));
}

TEST_F(ChatCommandsTest, CancelWhileStreaming) {
  // With nothing running a cancel changes nothing, and the next reply runs on.
  EXPECT_EQ(call("chat_cancel", {{"chatId", "c1"}}), "<ok> null");

  // The reply stalls after one token, so it can't finish by itself and only the cancel can bring
  // the done event.
  local.on("POST", "/api/chat", support::Reply::ndjson({token("a")}).then_stall());
  auto answer = start("chat_send", send_args(Json::object()));
  // Wait for the first event before cancelling. A cancel with nothing running is simply forgotten,
  // so one raised too early would leave the chat hanging.
  ASSERT_TRUE(channels->wait_for(1, 1));
  const auto raised = Clock::now();
  EXPECT_EQ(call("chat_cancel", {{"chatId", "c1"}}), "<ok> null");
  ASSERT_TRUE(channels->wait_for(1, 2));
  EXPECT_LT(Clock::now() - raised, 350ms);
  ASSERT_EQ(answer.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "<ok> null");
  auto events = channels->events(1);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Json::parse(events[1])["type"], "done");
  // The server never sent its final line with metrics, so this 1 is the client's own count of the
  // tokens received.
  EXPECT_EQ(Json::parse(events[1])["metrics"]["eval_count"], 1);
  // A finished chat takes its cancel entry with it, so a later chat under the same id starts
  // fresh.
  EXPECT_TRUE(t.app.cancels->empty());
}

TEST_F(ChatCommandsTest, TwoRepliesUnderOneChatId) {
  // Both sends share the id "c1" but have their own channels. The registry holds an entry for
  // each, and one cancel has to end both.
  local.on("POST", "/api/chat", support::Reply::ndjson({token("a")}).then_stall());
  auto first = start("chat_send", send_args(Json::object(), "__CHANNEL__:1"));
  auto second = start("chat_send", send_args(Json::object(), "__CHANNEL__:2"));
  // Both replies must be streaming before the cancel, or it could miss the one that had not
  // registered yet.
  ASSERT_TRUE(channels->wait_for(1, 1));
  ASSERT_TRUE(channels->wait_for(2, 1));
  EXPECT_EQ(t.app.cancels->count("c1"), 2u);
  call("chat_cancel", {{"chatId", "c1"}});
  ASSERT_EQ(first.wait_for(2s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(Json::parse(channels->events(1).back())["type"], "done");
  EXPECT_EQ(Json::parse(channels->events(2).back())["type"], "done");
  EXPECT_TRUE(t.app.cancels->empty());
}

TEST_F(ChatCommandsTest, UnreachableServer) {
  local.stop();
  // A connection failure is reported as an event on the channel, so the command itself still
  // succeeds.
  EXPECT_EQ(call("chat_send", send_args(Json::object())), "<ok> null");
  auto events = channels->events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Json::parse(events[0])["type"], "error");
}

TEST(ChatIpc, EventsPrintInOrderBeforeTheAnswer) {
  support::FakeOllama local;
  local.chat({token("one"),
              token("two"),
              {{"done", true}, {"eval_count", 2}, {"eval_duration", 1000000000}}});
  support::TempDir home{"corvanthis-chat-home"};
  support::TempDir data{"corvanthis-chat-data"};
  // Each call is a new process. HOME and XDG_DATA_HOME point into temporary folders to keep the
  // user's own files out of the test, and the shared data folder carries the endpoint setting from
  // the first call to the second.
  auto ipc = [&](std::string command, const Json& args) {
    return support::run_process(
        {support::built_program("src/shell/corvanthis-ipc"), "--data-dir", data.path().string(),
         std::move(command), args.dump()},
        {.env = {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string()}});
  };
  ASSERT_EQ(ipc("set_setting", {{"key", "endpoint"}, {"value", local.url()}}).exit_code, 0);
  auto r = ipc("chat_send", {{"chatId", "c1"},
                             {"model", "m"},
                             {"messages", kMessages},
                             {"options", Json::object()},
                             {"onEvent", "__CHANNEL__:1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);)
    lines.push_back(line);
  // Two tokens, the done event and the command's answer, in that order.
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], R"(EVENT 1 {"type":"token","text":"one"})");
  EXPECT_EQ(lines[1], R"(EVENT 1 {"type":"token","text":"two"})");
  // Only the start is fixed, because the metrics that follow include measured times.
  EXPECT_TRUE(lines[2].starts_with(R"(EVENT 1 {"type":"done","metrics":{"eval_count":2,)"))
      << lines[2];
  EXPECT_EQ(lines[3], "null");
}

// A reply of `count` tokens, one every 200 ms, through a fresh data folder.
struct PacedChat {
  explicit PacedChat(int count) {
    std::vector<Json> lines;
    for (int i = 0; i < count; ++i)
      lines.push_back(token("t" + std::to_string(i)));
    lines.push_back({{"done", true}, {"eval_count", count}, {"eval_duration", 1000000000}});
    local.on("POST", "/api/chat", support::Reply::ndjson(lines).pace(200ms));
  }
  // Puts the program and its data folder in front of the caller's arguments, so every run of one
  // PacedChat shares the same settings.
  std::vector<std::string> ipc(std::vector<std::string> args) const {
    args.insert(args.begin(),
                {support::built_program("src/shell/corvanthis-ipc"), "--data-dir", data.path()});
    return args;
  }
  std::vector<std::string> env() const {
    return {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string()};
  }
  support::FakeOllama local;
  support::TempDir home{"corvanthis-chat-home"};
  support::TempDir data{"corvanthis-chat-data"};
};

TEST(ChatIpc, EventLinesArriveAsTheReplyStreams) {
  PacedChat chat(4);
  ASSERT_EQ(
      support::run_process(
          chat.ipc({"set_setting", Json{{"key", "endpoint"}, {"value", chat.local.url()}}.dump()}),
          {.env = chat.env()})
          .exit_code,
      0);
  // Started as a live process because run_process hands over the output only after the exit, which
  // would hide when each line appeared.
  support::LiveProcess tool(chat.ipc({"chat_send", send_args(Json::object()).dump()}), chat.env());
  // Each line is taken as soon as the tool writes it.
  std::vector<Clock::time_point> tokens;
  while (auto line = tool.next_line(5s))
    if (line->starts_with(R"(EVENT 1 {"type":"token")")) tokens.push_back(Clock::now());
  ASSERT_EQ(tool.wait(10s), 0);
  ASSERT_EQ(tokens.size(), 4u);
  // Tokens leave the server 200 ms apart, and 120 ms allows for jitter. Output held in a buffer
  // would arrive in one burst with gaps near zero.
  for (std::size_t i = 1; i < tokens.size(); ++i)
    EXPECT_GE(tokens[i] - tokens[i - 1], 120ms) << "token " << i << " was held back";
}

TEST(ChatIpc, CancelOverStdinEndsTheRunningReply) {
  // Forty tokens at 200 ms take about 8 s, so a done event within 1 s of the cancel can't be the
  // natural end.
  PacedChat chat(40);
  support::LiveProcess tool(chat.ipc({"--stdin"}), chat.env());
  // Answers are numbered by input line: set_setting is 1, wait is 2, chat_send is 3 and
  // chat_cancel is 4. The wait line separates storing the endpoint from the chat that needs it.
  tool.write("set_setting " + Json{{"key", "endpoint"}, {"value", chat.local.url()}}.dump() + "\n");
  tool.write("wait\n");
  tool.write("chat_send " + send_args(Json::object()).dump() + "\n");
  // The returned lambda holds its own copy of the prefix, since the parameter is gone by the time
  // the lambda runs.
  auto starts = [](std::string prefix) {
    return [prefix](const std::string& line) { return line.starts_with(prefix); };
  };
  ASSERT_TRUE(tool.wait_for(starts("EVENT 1 "), 5s));
  const auto cancelled_at = Clock::now();
  // The line break is a separate literal because a raw string would send a backslash and an n.
  tool.write(R"(chat_cancel {"chatId":"c1"})"
             "\n");
  ASSERT_TRUE(tool.wait_for(starts(R"(EVENT 1 {"type":"done")"), 5s));
  EXPECT_LT(Clock::now() - cancelled_at, 1s);
  // Input stays open until the done event has been seen, so that the end of input can't be what
  // stopped the reply.
  tool.close_input();
  EXPECT_EQ(tool.wait(10s), 0);
  const auto lines = tool.lines();
  auto has = [&](std::string prefix) {
    return std::any_of(lines.begin(), lines.end(), starts(std::move(prefix)));
  };
  EXPECT_TRUE(has("ANSWER 1 null"));
  EXPECT_TRUE(has("ANSWER 3 null"));
  EXPECT_TRUE(has("ANSWER 4 "));
  // Fewer than 40 tokens shows that the reply was cut short.
  EXPECT_LT(std::count_if(lines.begin(), lines.end(), starts(R"(EVENT 1 {"type":"token")")), 40);
}

// The first chat of a provider whose listing was never read is priced from
// that listing, read after the reply and before the program exits.
TEST(ChatIpc, FirstChatOfAListedProviderIsPriced) {
  support::FakeOllama local;
  support::FakeOpenAi cloud("/v1");
  // Prices are strings in a currency unit per single token, not per thousand or million.
  cloud.on("GET", "/v1/models",
           support::Reply::json(
               {{"data",
                 {{{"id", "agent-model"},
                   {"pricing", {{"prompt", "0.000003"}, {"completion", "0.000015"}}}}}}}));
  // The last chunk has no choices and carries only the token counts from which the cost is worked
  // out.
  cloud.stream({{{"choices", {{{"delta", {{"content", "Hi."}}}}}}},
                {{"choices", Json::array()},
                 {"usage", {{"prompt_tokens", 1000}, {"completion_tokens", 200}}}}});
  support::TempDir home{"corvanthis-chat-home"};
  support::TempDir data{"corvanthis-chat-data"};
  auto ipc = [&](std::string command, const Json& args) {
    auto r = support::run_process(
        {support::built_program("src/shell/corvanthis-ipc"), "--data-dir", data.path().string(),
         std::move(command), args.dump()},
        {.env = {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string()}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return r.out;
  };
  ipc("set_setting", {{"key", "providers"},
                      {"value", Json::array({{{"id", "fake"},
                                              {"name", "Fake"},
                                              {"preset", "custom"},
                                              {"base_url", cloud.base_url()},
                                              {"enabled", true}}})}});
  Json args = send_args(Json::object());
  // The part before "::" is the provider id stored above, the rest is the model name in its
  // listing.
  args["model"] = "fake::agent-model";
  ipc("chat_send", args);
  // One read in total: storing the provider did not fetch the listing, and the chat fetched it
  // once before its process ended.
  EXPECT_EQ(cloud.count("GET", "/v1/models"), 1u);
  const Json usage = Json::parse(ipc("usage_by_ref", {{"refs", {"c1"}}}));
  // 1000 prompt tokens at 0.000003 cost 0.003 and 200 completion tokens at 0.000015 cost another
  // 0.003. A separate process reads the sum, so it must have been saved. The tolerance absorbs
  // floating-point rounding.
  EXPECT_NEAR(usage["c1"]["cost"].get<double>(), 0.006, 1e-12) << usage.dump();
}

} // namespace
