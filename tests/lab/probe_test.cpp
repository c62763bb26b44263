// Probe runs against the fake local server and the fake provider.
#include <thread>

#include <fmt/format.h>

#include "lab/results.h"
#include "lab_env.h"

namespace lab::test {
namespace {

using Clock = std::chrono::steady_clock;
using support::Reply;

// The run id "r1" is the one the cancel tests name, and channel 1 is the one events() reads.
Json lab_run(std::vector<std::string> models) {
  return {{"runId", "r1"}, {"models", models}, {"onEvent", "__CHANNEL__:1"}};
}

// The path counts for the verdict: a well-formed call with another path than notes.txt is graded
// as no tool call at all.
Json native_tool_reply(const std::string& path = "notes.txt") {
  return {
      {"model", "m"},
      {"message",
       {{"role", "assistant"},
        {"content", ""},
        {"tool_calls",
         Json::array({{{"function", {{"name", "read_file"}, {"arguments", {{"path", path}}}}}}})}}},
      {"done", true},
      {"prompt_eval_count", 30},
      {"eval_count", 8}};
}
// It carries no token counts, so a chat answered with it adds no usage row.
Json text_reply(const std::string& content) {
  return {{"message", {{"role", "assistant"}, {"content", content}}}, {"done", true}};
}
// Speed is eval_count divided by eval_duration in seconds, so 60 tokens in 3000000000 ns are 20
// per second. The first token is fixed at 0.5 s + 0.25 s = 0.75 s.
Json speed_reply(std::int64_t eval_count, std::int64_t eval_duration) {
  return {{"message", {{"role", "assistant"}, {"content", "1 2 3"}}},
          {"done", true},
          {"prompt_eval_count", 20},
          {"eval_count", eval_count},
          {"eval_duration", eval_duration},
          {"load_duration", 500000000},
          {"prompt_eval_duration", 250000000}};
}

// The model is turned down after its started event and before any chat, so the run has three
// events: started, failed and finished.
TEST_F(LabTest, EmbeddingModelsFailWithoutAChat) {
  local.tags(Json::array({{{"name", "nomic-embed-text"}, {"modified_at", ""}}}));
  EXPECT_EQ(call("lab_run", lab_run({"nomic-embed-text"})), "<ok> null");
  auto ev = events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1].dump(), R"({"type":"failed","model":"nomic-embed-text","error":)"
                          R"("nomic-embed-text is an embedding model; it cannot chat."})");
  EXPECT_EQ(local.count("POST", "/api/chat"), 0u);
}

// Follows one graded model to each place it leaves a mark: the events, the requests sent, the
// stored results and history, the activity log and the usage rows.
TEST_F(LabTest, LocalModelIsGradedSavedAndMetered) {
  local.on("POST", "/api/chat", Reply::json(native_tool_reply()));
  local.on("POST", "/api/chat", Reply::json(speed_reply(120, 3000000000)));
  local.show({{"model_info", {{"llama.context_length", 8192}}}});

  EXPECT_EQ(call("lab_run", lab_run({"m"})), "<ok> null");
  auto ev = events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].dump(), R"({"type":"started","model":"m","index":0,"total":1})");
  EXPECT_EQ(ev[1]["type"], "result");
  EXPECT_EQ(ev[1]["model"], "m");
  Json result = ev[1]["result"];
  // The time cannot be known beforehand. It is set aside so that the rest can be compared as exact
  // text, and later matched with the stored copy.
  const std::string tested = result["tested"];
  result.erase("tested");
  EXPECT_EQ(
      result.dump(),
      R"({"tool_call":"native","tokens_per_second":40.0,"first_token":0.75,"context":8192,"grade":"A"})");
  EXPECT_EQ(ev[2].dump(), R"({"type":"finished","cancelled":false})");

  // Both request bodies as sent, integers as integers.
  auto sent = sent_to_local();
  // The order is fixed: tool test, speed test, then the question for the context length.
  ASSERT_EQ(sent.size(), 3u);
  const Json tool_body = {
      {"model", "m"},
      {"stream", false},
      {"tools", probe::read_file_schema()},
      {"options", {{"temperature", 0}, {"num_ctx", 4096}}},
      {"messages", Json::array({{{"role", "user"}, {"content", probe::kToolPrompt}}})}};
  // Comparing text instead of parsed values also pins the order of the keys, and would tell 0 from
  // 0.0.
  EXPECT_EQ(sent[0].body, types::dump(tool_body));
  EXPECT_EQ(
      sent[1].body,
      R"({"model":"m","stream":false,"think":false,"options":{"temperature":0,"num_predict":120,"num_ctx":4096},"messages":[{"role":"user","content":"Count from 1 to 60, numbers separated by single spaces, nothing else."}]})");
  EXPECT_EQ(sent[2].path, "/api/show");
  ASSERT_EQ(probe::read_file_schema().size(), 1u);

  // substr(5) cuts off the "<ok> " that call() puts before the answer.
  auto snapshot = Json::parse(call("lab_snapshot", Json::object()).substr(5));
  EXPECT_EQ(snapshot["results"]["m"]["tested"], tested);
  EXPECT_EQ(snapshot["history"][0]["model"], "m");
  EXPECT_EQ(snapshot["history"][0]["result"], ev[1]["result"]);
  EXPECT_EQ(activity(), std::vector<std::string>{"info lab Lab probe \u00b7 m \u00b7 A"});
  // One row for each chat with the counts of its reply: 30 in and 8 out for the tool test, 20 in
  // and 120 out for the speed test. The request to /api/show adds none.
  EXPECT_EQ(usage_rows(), (std::vector<std::string>{"lab m 30 8 0 lab", "lab m 20 120 0 lab"}));
}

// Each case is a full run of two chats on the same fixture. In order: 60 tokens in 3 s are 20 per
// second, just enough for A; 30 are 10 per second, so B; a call written as text stays at C even at
// 100 per second; a refusal of tools, matched whatever its letter case, is a verdict and not a
// failure; two unreadable bodies still give a result, of zeros; and a wrong path counts as no
// call, while a duration of 0 gives speed 0.
TEST_F(LabTest, VerdictsFollowTheRepliesForm) {
  const Json text_call =
      text_reply(R"(Sure: {"name":"read_file","arguments":{"path":"notes.txt"}})");
  const Json refusal = {{"error", "registry.ollama.ai/library/m Does Not Support Tools"}};
  struct Case {
    std::vector<Reply> replies;
    std::string expected; // tool_call tokens_per_second first_token grade
    // The rows this case adds, one for each reply with token counts. The text call, the refusal
    // and the unreadable bodies have none.
    std::size_t usage_rows;
  } cases[] = {
      {{Reply::json(native_tool_reply()), Reply::json(speed_reply(60, 3000000000))},
       "native 20 0.75 A",
       2},
      {{Reply::json(native_tool_reply()), Reply::json(speed_reply(30, 3000000000))},
       "native 10 0.75 B",
       2},
      {{Reply::json(text_call), Reply::json(speed_reply(300, 3000000000))}, "text 100 0.75 C", 1},
      {{Reply::json(refusal, 400), Reply::json(speed_reply(300, 3000000000))},
       "none 100 0.75 F",
       1},
      {{Reply::text("not json"), Reply::text("still not json")}, "none 0 0 F", 0},
      {{Reply::json(native_tool_reply("other.txt")), Reply::json(speed_reply(60, 0))},
       "none 0 0.75 F",
       2},
  };
  // Usage rows pile up across the cases, so the expected total is a running sum: 2, 4, 5, 6, 6, 8.
  std::size_t rows = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    for (const auto& reply : c.replies)
      local.on("POST", "/api/chat", reply);
    // The channel keeps the events of earlier cases. This run's are at before (started), before +
    // 1 (result) and before + 2 (finished).
    const std::size_t before = channels->events(1).size();
    EXPECT_EQ(call("lab_run", lab_run({"m"})), "<ok> null");
    auto ev = events();
    ASSERT_EQ(ev.size(), before + 3);
    const Json& r = ev[before + 1]["result"];
    // A failed event has no result object; stopping here shows that event instead of throwing on
    // the reads below.
    ASSERT_TRUE(r.is_object()) << ev[before + 1].dump();
    EXPECT_EQ(fmt::format("{} {} {} {}", r["tool_call"].get<std::string>(),
                          r["tokens_per_second"].get<double>(), r["first_token"].get<double>(),
                          r["grade"].get<std::string>()),
              c.expected);
    EXPECT_EQ(r["context"], 0); // /api/show answers 404: no context length
    rows += c.usage_rows;
    EXPECT_EQ(usage_rows().size(), rows);
  }
  EXPECT_EQ(local.count("POST", "/api/chat"), 12u) << "every case made its speed test";
}

// A failure belongs to its model and not to the run: "m" fails, and the run goes on to the
// provider's model and finishes as not cancelled.
TEST_F(LabTest, UnreachableLocalServerFailsOnlyLocalModels) {
  // Replaces the endpoint the fixture had set to the fake server.
  t.set("endpoint", "http://127.0.0.1:9");
  Json tool_reply = Json::parse(R"({"choices":[{"message":{"role":"assistant","content":null,
    "tool_calls":[{"id":"c1","type":"function","function":{"name":"read_file",
    "arguments":"{\"path\":\"notes.txt\"}"}}]}}],
    "usage":{"prompt_tokens":10,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":4}}})");
  // The tool test takes the whole reply and the speed test the stream. The arguments are a JSON
  // string inside the JSON here, where the local server sends an object.
  cloud.completion(tool_reply);
  cloud.stream(
      {{{"choices", Json::array({{{"index", 0}, {"delta", {{"content", "1 2"}}}}})}},
       {{"choices",
         Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}})}}});

  EXPECT_EQ(call("lab_run", lab_run({"m", "p::gpt"})), "<ok> null");
  auto ev = events();
  // Started and failed for "m", started and result for "p::gpt", and one finished event for the
  // run.
  ASSERT_EQ(ev.size(), 5u);
  const std::string sentence = "Could not reach Ollama at http://127.0.0.1:9. Is it running?";
  EXPECT_EQ(ev[1], Json({{"type", "failed"}, {"model", "m"}, {"error", sentence}}));
  EXPECT_EQ(ev[2].dump(), R"({"type":"started","model":"p::gpt","index":1,"total":2})");
  EXPECT_EQ(ev[3]["result"]["tool_call"], "native");
  // A context of 0 stands for a length that was not found out.
  EXPECT_EQ(ev[3]["result"]["context"], 0);
  EXPECT_EQ(ev[4]["cancelled"], false);
  // The model list (read for which models can chat) aside.
  auto sent = cloud.requests();
  std::erase_if(sent, [](const support::Received& r) { return r.method == "GET"; });
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].json()["tools"], Json(probe::read_file_schema()));
  EXPECT_EQ(sent[1].json()["temperature"], 0.0);
  auto log = activity();
  // Two cloud chats were made, yet the start of a cloud chat is logged once.
  ASSERT_EQ(log.size(), 3u) << testing::PrintToString(log);
  EXPECT_EQ(log[0], "warn lab Lab probe \u00b7 m \u00b7 " + sentence);
  EXPECT_EQ(log[1], "info chat Cloud chat started with Prov (gpt)");
  // The stream carries no durations, unlike a local reply, so no fixed grade is expected at the
  // end of the line.
  EXPECT_TRUE(log[2].starts_with("info lab Lab probe \u00b7 p::gpt \u00b7 ")) << log[2];
  auto rows = usage_rows();
  // The stream reports no token counts, so only the tool test's row is pinned: 10 in, 5 out, 4 of
  // them cached input.
  ASSERT_GE(rows.size(), 1u);
  EXPECT_EQ(rows[0], "lab p::gpt 10 5 4 lab");
}

// Shows which sentence a failed tool test gives. An error that is a string is passed on as it is;
// an error of another form, or a body that is no JSON, falls back to the HTTP status; silence ends
// in the time limit.
TEST_F(LabTest, LocalFailureSentences) {
  // Shortens the time limit so that the hanging case ends after about 300 ms. The limits are
  // shared by the whole process, and the fixture's destructor puts them back for the next test.
  probe::for_tests::set_limits({.request = 300ms, .poll = 50ms});
  struct Case {
    Reply reply;
    std::string sentence;
  } cases[] = {
      {Reply::json({{"error", "model 'm' not found"}}, 404), "model 'm' not found"},
      {Reply::json({{"error", {{"message", "x"}}}}, 500),
       "Ollama returned HTTP 500 Internal Server Error."},
      {Reply::text("busy", 503), "Ollama returned HTTP 503 Service Unavailable."},
      {Reply::hang(), "The model took too long to answer."},
  };
  for (const auto& c : cases) {
    local.on("POST", "/api/chat", c.reply);
    // Events of earlier cases stay in the channel, so this run's failed event is at before + 1.
    const std::size_t before = channels->events(1).size();
    EXPECT_EQ(call("lab_run", lab_run({"m"})), "<ok> null");
    auto ev = events();
    ASSERT_EQ(ev.size(), before + 3);
    EXPECT_EQ(ev[before + 1]["error"], c.sentence);
  }
  EXPECT_EQ(local.count("POST", "/api/chat"), 4u) << "no speed test after a failed tool test";
}

// The sentence names the provider by its display name, "Prov", not by its id "p". The single
// request shows that the run gave up on the model after the first chat.
TEST_F(LabTest, CloudToolTestThatTimesOutMakesNoSpeedTest) {
  probe::for_tests::set_limits({.request = 300ms, .poll = 50ms});
  cloud.completion(Reply::hang());
  EXPECT_EQ(call("lab_run", lab_run({"p::gpt"})), "<ok> null");
  auto ev = events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1]["error"], "Prov took too long to answer.");
  EXPECT_EQ(cloud.count("POST", "/v1/chat/completions"), 1u);
}

// The second model, "n", is there to show that a cancel ends the whole run and not just the model
// being tested.
TEST_F(LabTest, CancelDuringASpeedTestStoresNothing) {
  local.on("POST", "/api/chat", Reply::json(native_tool_reply()));
  local.on("POST", "/api/chat", Reply::hang());
  // start() hands back a future, because call() would not return while the speed test hangs.
  auto answer = start("lab_run", lab_run({"m", "n"}));
  const auto deadline = Clock::now() + 5s;
  // The second chat is the hanging one, so the cancel is sent only when the run is known to wait
  // inside its speed test.
  while (local.count("POST", "/api/chat") < 2 && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(local.count("POST", "/api/chat"), 2u);
  const auto cancelled_at = Clock::now();
  EXPECT_EQ(call("lab_cancel", {{"runId", "r1"}}), "<ok> null");
  // get() on its own would block if the run ignored the cancel; waiting with a limit turns that
  // into a failed test.
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_LT(Clock::now() - cancelled_at, 1s); // a poll of 200 ms, with room for a loaded machine
  EXPECT_EQ(answer.get(), "<ok> null");
  // No result or failed event for "m" and no started event for "n": after a cancel, only the
  // finished event follows.
  EXPECT_EQ(channels->events(1),
            (std::vector<std::string>{R"({"type":"started","model":"m","index":0,"total":2})",
                                      R"({"type":"finished","cancelled":true})"}));
  EXPECT_EQ(call("lab_snapshot", Json::object()), R"(<ok> {"results":{},"history":[]})");
  EXPECT_TRUE(activity().empty());
  // Cancelling an id that has already ended is answered like any other cancel.
  EXPECT_EQ(call("lab_cancel", {{"runId", "r1"}}), "<ok> null") << "no longer running";
}

TEST_F(LabTest, CancelDuringACloudSpeedTestEndsItsChat) {
  // A plain "no" is no tool call, but the speed test follows all the same. Its stream sends one
  // token and then stalls, so the chat is open and half read when the cancel comes.
  cloud.completion(Json::parse(R"({"choices":[{"message":{"role":"assistant","content":"no"}}]})"));
  cloud.completion(
      Reply::sse({{{"choices", Json::array({{{"index", 0}, {"delta", {{"content", "1"}}}}})}}},
                 false)
          .then_stall());
  auto answer = start("lab_run", lab_run({"p::gpt"}));
  const auto deadline = Clock::now() + 5s;
  while (cloud.count("POST", "/v1/chat/completions") < 2 && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms); // the first token is on its way
  const auto cancelled_at = Clock::now();
  EXPECT_EQ(call("lab_cancel", {{"runId", "r1"}}), "<ok> null");
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_LT(Clock::now() - cancelled_at, 1s); // a poll of 200 ms, with room for a loaded machine
  EXPECT_EQ(channels->events(1).back(), R"({"type":"finished","cancelled":true})");
  // Started and finished only: the token already received does not become a result.
  EXPECT_EQ(channels->events(1).size(), 2u);
  EXPECT_EQ(call("lab_snapshot", Json::object()), R"(<ok> {"results":{},"history":[]})");
  // The cloud chat registers itself for cancelling while it runs. An entry left behind would mean
  // that the chat outlived the run.
  EXPECT_TRUE(t.app.cancels->empty());
}

// No models is not an error: the run has nothing to start and still closes with a finished event,
// so a listener is not left waiting.
TEST_F(LabTest, EmptyListOnlyFinishes) {
  EXPECT_EQ(call("lab_run", lab_run({})), "<ok> null");
  EXPECT_EQ(channels->events(1),
            std::vector<std::string>{R"({"type":"finished","cancelled":false})"});
}

// Holds all six fields that a stored entry needs. Taking one away, as the next test does with the
// context, makes the entry unreadable.
Json stored_result(const std::string& grade) {
  return {{"tool_call", "native"}, {"tokens_per_second", 30.0},        {"first_token", 0.5},
          {"context", 4096},       {"tested", "2026-01-01T00:00:00Z"}, {"grade", grade}};
}

// Reading for display and reading before a save treat damage differently. The snapshot shows
// nothing at all if one entry is bad, while a save keeps the entries that read and drops only the
// bad one, so a single damaged entry does not cost the user the rest.
TEST_F(LabTest, SaveKeepsEveryStoredEntryThatReads) {
  Json bad = stored_result("B");
  bad.erase("context");
  t.set("lab_results", {{"old", stored_result("A")}, {"bad", bad}});
  t.set("lab_history", Json::array({{{"model", "old"}, {"result", stored_result("A")}},
                                    {{"model", "bad"}, {"result", bad}}}));
  // "old" is intact in both settings, but the bad entry next to it empties the map and the list
  // alike.
  EXPECT_EQ(call("lab_snapshot", Json::object()), R"(<ok> {"results":{},"history":[]})");

  local.on("POST", "/api/chat", Reply::json(native_tool_reply()));
  local.on("POST", "/api/chat", Reply::json(speed_reply(120, 3000000000)));
  EXPECT_EQ(call("lab_run", lab_run({"m"})), "<ok> null");
  auto snapshot = Json::parse(call("lab_snapshot", Json::object()).substr(5));
  std::vector<std::string> keys, models;
  for (const auto& [key, value] : snapshot["results"].items())
    keys.push_back(key);
  for (const auto& entry : snapshot["history"])
    models.push_back(entry["model"]);
  // "old" is back although the snapshot before the run was empty, and "bad" is gone. In the
  // history below, the new probe stands before the older one.
  EXPECT_EQ(keys, (std::vector<std::string>{"m", "old"}));
  EXPECT_EQ(models, (std::vector<std::string>{"m", "old"}));
}

// New probes go to the front and the list is cut at 300. Two probes added to 300 entries push out
// the last two, old298 and old299.
TEST_F(LabTest, HistoryHoldsAtMost300AndEveryProbeOfAModel) {
  Json history = Json::array();
  for (int i = 0; i < 300; ++i)
    history.push_back({{"model", fmt::format("old{}", i)}, {"result", stored_result("A")}});
  t.set("lab_history", history);
  // The same reply serves all four chats. It holds no tool call, which does not matter here, since
  // only the number and order of entries are checked.
  local.on("POST", "/api/chat", Reply::json(speed_reply(120, 3000000000)));
  EXPECT_EQ(call("lab_run", lab_run({"m", "m"})), "<ok> null");
  // A name given twice is probed twice. After started and result of the first probe, index 2 is
  // the start of the second.
  EXPECT_EQ(events()[2].dump(), R"({"type":"started","model":"m","index":1,"total":2})");
  auto snapshot = Json::parse(call("lab_snapshot", Json::object()).substr(5));
  ASSERT_EQ(snapshot["history"].size(), 300u);
  EXPECT_EQ(snapshot["history"][0]["model"], "m");
  EXPECT_EQ(snapshot["history"][1]["model"], "m");
  EXPECT_EQ(snapshot["history"][2]["model"], "old0");
  EXPECT_EQ(snapshot["history"][299]["model"], "old297");
  // The results are keyed by model, so the second probe of "m" replaces the first, while the
  // history keeps both.
  EXPECT_EQ(snapshot["results"].size(), 1u);
}

TEST_F(LabTest, AFailedSaveIsLoggedAndTheResultStillSent) {
  {
    // The inner block gives the database lock back before the run, which needs the database
    // itself. The trigger refuses only the key lab_results, so other settings can still be
    // written.
    auto db = t.app.db->lock();
    ASSERT_TRUE(db.conn().exec(
        "CREATE TRIGGER refuse_lab BEFORE INSERT ON settings WHEN NEW.key = 'lab_results' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  }
  local.on("POST", "/api/chat", Reply::json(speed_reply(120, 3000000000)));
  EXPECT_EQ(call("lab_run", lab_run({"m"})), "<ok> null");
  auto ev = events();
  ASSERT_EQ(ev.size(), 3u);
  // The reply has no tool call, so the grade is F whatever the speed. What counts is that the
  // result is sent despite the failed save.
  EXPECT_EQ(ev[1]["result"]["grade"], "F");
  auto log = activity();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[1].starts_with("error lab Could not save the result for m: Database error: "))
      << log[1];
  EXPECT_FALSE(t.get("lab_history")) << "the history is written only after the results";
}

// A save reads the stored map and list, adds its entry and writes them back. If two saves
// overlapped between reading and writing, the later one would wipe out the other's entry and fewer
// than eight would remain.
TEST_F(LabTest, ConcurrentSavesKeepEveryResult) {
  std::vector<std::thread> threads;
  // `i` is captured by value, because the loop changes it while the threads run.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto saved =
          save_result(t.app, fmt::format("m{}", i), probe::make_result("native", 30, 0.5, 4096));
      EXPECT_TRUE(saved) << saved.error();
    });
  // All threads must be done before the counts are read, and before `threads` is destroyed.
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(load_results(t.app).size(), 8u);
  EXPECT_EQ(load_history(t.app).size(), 8u);
}

// Two runs may share an id, for instance when one is started again before the old one has ended.
// begin() gives each its own flag, and end() takes that flag so that a late end of the old run
// does not remove the new run's entry.
TEST(LabState, EndRemovesOnlyTheRunsOwnFlag) {
  lab::State state;
  auto first = state.begin("a");
  auto second = state.begin("a");
  state.end("a", first);
  state.stop("a");
  EXPECT_FALSE(first->load());
  EXPECT_TRUE(second->load()) << "the newer run stays cancellable";
  state.end("a", second);
  auto third = state.begin("b");
  // "a" has ended, so this stop finds nothing and must leave "b" alone. The stop of "b" below
  // comes after its end and no longer reaches the flag either.
  state.stop("a");
  state.end("b", third);
  state.stop("b");
  EXPECT_FALSE(third->load());
}

} // namespace
} // namespace lab::test
