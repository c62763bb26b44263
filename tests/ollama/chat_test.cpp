// The streaming chat path against the fake local server and the fake provider.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "ollama/cancel.h"
#include "ollama/chat_core/chat_core.h"
#include "ollama/stream.h"
#include "store/settings.h"
#include "support/fake_server.h"
#include "support/test_app.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using types::Json;

// One line of the local server's stream: a piece of text with "done" false, so more lines are
// expected after it.
Json content(const std::string& text) {
  return {{"model", "m"}, {"message", {{"role", "assistant"}, {"content", text}}}, {"done", false}};
}
// The provider's counterpart of content(): the text sits in choices[0].delta.content instead of
// message.content, and nothing in the chunk says whether more will follow.
Json delta(const std::string& text) {
  return {{"choices", Json::array({{{"index", 0}, {"delta", {{"content", text}}}}})}};
}
// The empty delta adds no token event; the finish reason alone tells the reader that the reply is
// complete, which CloudEndsOfBody relies on when no end marker follows.
Json finish() {
  return {{"choices",
           Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}})}};
}
// The duration is in nanoseconds, so 100 tokens in 2,000,000,000 ns are 2 seconds of work, or the
// 50.0 tokens per second expected below. The empty content must not produce a token event.
const std::string kFinal =
    R"({"model":"m","message":{"role":"assistant","content":""},"done":true,"eval_count":100,"eval_duration":2000000000,"prompt_eval_count":12})";

// Wires one application state to two fake servers: a bare model name such as "m" goes to local,
// while "p::m" goes to cloud through the provider whose id is "p". GoogleTest builds a new fixture
// for each test, so a test sees only the rows it caused itself.
struct ChatTest : testing::Test {
  support::TestApp t;
  support::FakeOllama local;
  support::FakeOpenAi cloud{"/v1"};
  // The user message carries an image, yet the request bodies expected for both servers hold only
  // its text.
  std::vector<types::ChatMessage> messages = {
      {.role = "system", .content = "be brief"},
      {.role = "user", .content = "hi", .images = std::vector<std::string>{"img"}}};

  ChatTest() {
    t.set("endpoint", local.url());
    // The slash added to the base address must be dropped again when the path is joined, since the
    // fake answers on /v1/chat/completions.
    t.set("providers", Json::array({{{"id", "p"},
                                     {"name", "Prov"},
                                     {"preset", "custom"},
                                     {"base_url", cloud.base_url() + "/"},
                                     {"enabled", true},
                                     {"extra_headers", {{"x-extra", "1"}}}}}));
    // One keychain item holds a JSON object of all keys, each filed under "provider:" plus the
    // provider's id, so this entry has to match the id "p" set above.
    t.keychain->set_item("secrets-v1", R"({"provider:p":"sk-secret-key"})");
  }
  // The limits live outside the fixture. Resetting them here also works when a failed ASSERT
  // leaves a test early.
  ~ChatTest() override { ollama::for_tests::reset_limits(); }

  // Each event's compact JSON.
  std::vector<std::string> chat(const std::string& model, const std::string& key = "c1",
                                types::ChatOptions options = {}) {
    // The callback fills this vector by reference, and the call blocks until the reply is over, so
    // a test that wants to cancel needs a second thread.
    std::vector<std::string> events;
    ollama::chat_core_as(
        t.app, "chat", key, model, messages, options,
        [&](const types::ChatEvent& e) { events.push_back(types::dump(types::to_json(e))); });
    // Finished, failed and cancelled replies all pass through here, so each kind of ending is
    // checked for a leftover key.
    EXPECT_TRUE(t.app.cancels->empty()) << "the key is gone when the call ends";
    return events;
  }

  // Rows come back oldest first, which is why the tests read the newest one with back(). The lock
  // is held until the rows have been copied into strings.
  std::vector<std::string> activity() {
    auto db = t.app.db->lock();
    std::vector<std::string> out;
    auto rows = store::list_activity_db(db.conn(), 100);
    for (const auto& row : *rows)
      out.push_back(row.level + " " + row.source + " " + row.text);
    return out;
  }
  std::vector<std::string> usage_rows() { return t.usage_rows(); }
};

// Follows a whole local reply: three pieces and a final line become three tokens and one "done".
// The final line has to be parsed when the body ends, as no line feed closes it.
TEST_F(ChatTest, LocalReplyStreamsTokensAndOneDone) {
  auto reply = support::Reply::ndjson({content("a"), content("b"), content("c")});
  reply.chunks.push_back(kFinal); // the final line without its line feed
  local.on("POST", "/api/chat", reply);

  auto events = chat("qwen3:8b");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], R"({"type":"token","text":"a"})");
  EXPECT_EQ(events[2], R"({"type":"token","text":"c"})");
  auto done = Json::parse(events[3]);
  EXPECT_EQ(done["type"], "done");
  EXPECT_EQ(done["metrics"]["eval_count"], 100);
  EXPECT_EQ(done["metrics"]["tokens_per_second"], 50.0);
  EXPECT_EQ(done["metrics"]["prompt_tokens"], 12);
  // The numbers are prompt tokens, generated tokens and cached tokens, followed by the key of the
  // call: 12, 100, 0 and c1.
  EXPECT_EQ(usage_rows(), (std::vector<std::string>{"chat qwen3:8b 12 100 0 c1"}));
  // A local chat that succeeds writes no activity row, whereas a cloud chat logs its start.
  EXPECT_TRUE(activity().empty());

  // With no options set, "options" is still sent as an empty object, while "think" is left out
  // altogether.
  EXPECT_EQ(local.last().json(),
            Json::parse(R"({"model":"qwen3:8b","messages":[{"role":"system","content":"be brief"},
              {"role":"user","content":"hi"}],"stream":true,"options":{},"keep_alive":"30m"})"));

  local.on("POST", "/api/chat", support::Reply::ndjson({Json::parse(kFinal)}));
  chat("qwen3:8b", "c1", {.temperature = 0.5, .num_ctx = 4096, .think = false});
  auto body = local.last().json();
  EXPECT_EQ(body["options"], Json::parse(R"({"temperature":0.5,"num_ctx":4096})"));
  // "think" stands beside "options", not inside it, and an explicit false is sent rather than
  // treated as unset.
  EXPECT_EQ(body["think"], false);
}

// Whatever goes wrong, the caller gets exactly one error event, and it is the last one. Pieces
// that arrived earlier stay delivered, but no usage is recorded.
TEST_F(ChatTest, LocalFailures) {
  struct Case {
    support::Reply reply;
    std::string error;
  };
  // The body ends after a piece of text without a line that has "done" true, so it counts as cut
  // off.
  auto cut = support::Reply::ndjson({content("a")});
  // The piece after the error line must not come through as the last event: the error ends the
  // reply.
  auto error_line =
      support::Reply::ndjson({content("a"), {{"error", "out of memory"}}, content("z")});
  const Case cases[] = {
      {cut, "Ollama closed the connection before the reply finished."},
      {error_line, "Ollama: out of memory"},
      {support::Reply::json({{"error", "model \"m\" not found"}}, 404),
       "Ollama: model \"m\" not found (HTTP 404 Not Found)"},
  };
  for (const auto& c : cases) {
    local.on("POST", "/api/chat", c.reply);
    auto events = chat("m");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), types::dump(Json{{"type", "error"}, {"message", c.error}}));
    // This counts events that hold the quoted word, not its occurrences, so the token event sent
    // before the error does not add to it.
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& e) { return e.find("\"error\"") != e.npos; }),
              1);
    EXPECT_EQ(activity().back(), "error chat Chat with m failed: " + c.error);
  }
  EXPECT_TRUE(usage_rows().empty());

  // The address is read before the server stops, because the expected sentence names it.
  const std::string address = local.url();
  local.stop();
  EXPECT_EQ(chat("m"),
            (std::vector<std::string>{types::dump(
                {{"type", "error"},
                 {"message", "Could not connect to Ollama at " + address + ". Is it running?"}})}));

  // A scheme other than http or https is refused as a setting. The chat still reports one error
  // event, but the log keeps its four rows: three from the cases and one from the refused
  // connection.
  t.set("endpoint", "ftp://x");
  auto events = chat("m");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("\"type\":\"error\""), std::string::npos);
  EXPECT_EQ(activity().size(), 4u) << "an unusable address writes no row";
}

TEST_F(ChatTest, TimeLimits) {
  // The first limit covers the wait for the response to start, the second the gap between chunks.
  // Both shrink to 300 ms to keep the test short; the sentence about 5 minutes is fixed text and
  // does not follow the limit.
  ollama::for_tests::set_limits({.reply = 300ms, .chunk = 300ms});
  local.on("POST", "/api/chat", support::Reply::hang());
  auto start = Clock::now();
  EXPECT_EQ(chat("m"), (std::vector<std::string>{
                           R"({"type":"error","message":"m did not start responding in time."})"}));
  EXPECT_LT(Clock::now() - start, 2s);

  local.on("POST", "/api/chat", support::Reply::ndjson({content("a")}).then_stall());
  EXPECT_EQ(chat("m").back(),
            R"({"type":"error","message":"m stopped responding (no data for 5 minutes)."})");

  // Chunks that keep coming are never cut off, however long the whole reply.
  auto slow = support::Reply::ndjson(
      {content("a"), content("b"), content("c"), content("d"), Json::parse(kFinal)});
  // Five chunks 150 ms apart take at least 600 ms, twice the limit, but no single gap reaches 300
  // ms. This fails if the chunk limit is ever measured from the start of the reply.
  local.on("POST", "/api/chat", slow.pace(150ms));
  EXPECT_NE(chat("m").back().find("\"type\":\"done\""), std::string::npos);
}

// Cancelling is not a failure: the stream ends with "done", and neither a usage row nor an
// activity row is written.
TEST_F(ChatTest, CancelEndsWithDoneAndTheMetricsSoFar) {
  local.on("POST", "/api/chat", support::Reply::hang());
  // chat() blocks this thread, so the cancel comes from another one. The pause gives the call time
  // to register "c1" first.
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ollama::set_cancel(t.app, "c1");
  });
  auto start = Clock::now();
  auto events = chat("m");
  // Taken before the join, so that only the chat itself is timed.
  const auto took = Clock::now() - start;
  // The join has to come before the ASSERT: that macro returns on failure, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_EQ(events.size(), 1u);
  auto done = Json::parse(events[0]);
  EXPECT_EQ(done["type"], "done");
  // Nothing had arrived, so the counts are null rather than 0, while the elapsed time is known in
  // any case.
  EXPECT_TRUE(done["metrics"]["eval_count"].is_null());
  EXPECT_TRUE(done["metrics"]["tokens_per_second"].is_null());
  EXPECT_TRUE(done["metrics"]["total_ms"].is_number());
  // The cancel comes at 100 ms and has to wake a wait in which the server sends nothing, instead
  // of being noticed at the next chunk.
  EXPECT_LT(took, 500ms);
  EXPECT_TRUE(usage_rows().empty());
  EXPECT_TRUE(activity().empty());

  // Cancelled mid-stream: the pieces so far are counted.
  local.on("POST", "/api/chat", support::Reply::ndjson({content("a"), content("b")}).then_stall());
  std::thread later([&] {
    std::this_thread::sleep_for(150ms);
    ollama::set_cancel(t.app, "c1");
  });
  events = chat("m");
  later.join();
  ASSERT_EQ(events.size(), 3u);
  // The server's own count comes only with the final line, which never arrived, so the two
  // received pieces are counted instead.
  EXPECT_EQ(Json::parse(events[2])["metrics"]["eval_count"], 2);
}

TEST_F(ChatTest, CloudStreamWithUsage) {
  // Usage comes in a chunk of its own after the finish reason, with an empty choices list. The
  // reader must therefore go on past the finish reason and accept a chunk without choices.
  auto usage = Json::parse(
      R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":4}}})");
  cloud.on("POST", "/v1/chat/completions",
           support::Reply::sse({delta("Hel"), delta("lo"), finish(), usage}));
  auto events = chat("p::gpt-x", "c9", {.temperature = 0.3, .num_ctx = 10, .think = true});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], R"({"type":"token","text":"lo"})");
  auto done = Json::parse(events[2])["metrics"];
  EXPECT_EQ(done["eval_count"], 2);
  EXPECT_EQ(done["prompt_tokens"], 9);
  EXPECT_EQ(done["cached_tokens"], 4);
  // The row keeps the full "p::gpt-x", although the provider is sent the bare "gpt-x". The 4
  // cached tokens come from the nested prompt_tokens_details.
  EXPECT_EQ(usage_rows(), (std::vector<std::string>{"chat p::gpt-x 9 2 4 c9"}));
  EXPECT_EQ(activity(),
            (std::vector<std::string>{"info chat Cloud chat started with Prov (gpt-x)"}));

  auto sent = cloud.last();
  EXPECT_EQ(sent.header("Authorization"), "Bearer sk-secret-key");
  EXPECT_EQ(sent.header("x-extra"), "1");
  // num_ctx and think were passed in but are absent here; of the three options only the
  // temperature reaches the provider. stream_options is what asks for the usage chunk.
  EXPECT_EQ(sent.json(), Json::parse(R"({"model":"gpt-x","messages":[{"role":"system",
    "content":"be brief"},{"role":"user","content":"hi"}],"stream":true,
    "stream_options":{"include_usage":true},"temperature":0.3})"));
}

TEST_F(ChatTest, CloudResendsOnceWithoutStreamOptions) {
  cloud.on("POST", "/v1/chat/completions",
           support::Reply::json(
               {{"error", {{"message", "Unrecognized request argument: stream_options"}}}}, 400));
  // Replies registered for the same route are served in order, so the first request gets the 400
  // and the resend gets this stream.
  cloud.on("POST", "/v1/chat/completions", support::Reply::sse({delta("ok")}));
  auto events = chat("p::m");
  EXPECT_EQ(events.front(), R"({"type":"token","text":"ok"})");
  EXPECT_NE(events.back().find("\"type\":\"done\""), std::string::npos);
  auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].json().contains("stream_options"));
  EXPECT_FALSE(requests[1].json().contains("stream_options"));

  // Refused again: no third request.
  support::FakeOpenAi twice("/v1");
  // Replaces the whole provider list, so "p" now leads to the new server, whose request count
  // starts at zero.
  t.set("providers", Json::array({{{"id", "p"},
                                   {"name", "Prov"},
                                   {"preset", "custom"},
                                   {"base_url", twice.base_url()},
                                   {"enabled", true}}}));
  // Status 422 leads to a resend just as 400 does, and the wording is matched regardless of case.
  twice.on("POST", "/v1/chat/completions", support::Reply::text("UNKNOWN field", 422));
  events = chat("p::m");
  EXPECT_EQ(twice.requests().size(), 2u);
  EXPECT_NE(events.back().find("\"type\":\"error\""), std::string::npos);

  // Other words, or another status: at once.
  for (auto reply : {support::Reply::text("model is overloaded", 400),
                     support::Reply::text("unknown model", 500)}) {
    // A new server for each reply keeps the request count separate, so a single resend would show
    // up as 2.
    support::FakeOpenAi once("/v1");
    t.set("providers", Json::array({{{"id", "p"},
                                     {"name", "Prov"},
                                     {"preset", "custom"},
                                     {"base_url", once.base_url()},
                                     {"enabled", true}}}));
    once.on("POST", "/v1/chat/completions", reply);
    events = chat("p::m");
    EXPECT_EQ(once.requests().size(), 1u);
    EXPECT_EQ(events.size(), 1u);
  }
}

TEST_F(ChatTest, CloudEndsOfBody) {
  // A finish reason without the end marker is a finished reply.
  cloud.on("POST", "/v1/chat/completions", support::Reply::sse({delta("x"), finish()}, false));
  EXPECT_NE(chat("p::m").back().find("\"type\":\"done\""), std::string::npos);

  // With neither a finish reason nor the end marker, the closed connection is an error, even
  // though a token was already delivered.
  cloud.on("POST", "/v1/chat/completions", support::Reply::sse({delta("x")}, false));
  EXPECT_EQ(
      chat("p::m").back(),
      R"({"type":"error","message":"Prov closed the connection before the reply finished."})");
  EXPECT_EQ(activity().back(),
            "error chat Cloud chat with Prov (m) failed: Prov closed the connection before the "
            "reply finished.");
}

// Two things are masked: the configured key wherever it appears, and whatever follows "Bearer",
// even a token the application does not know. The same masked text goes to the event and to the
// log.
TEST_F(ChatTest, CloudErrorsAreMasked) {
  const std::string leak =
      R"({"error":{"message":"key sk-secret-key refused, Authorization: Bearer abc.def"}})";
  // In one pass the error is a complete line followed by the end marker, in the other it is the
  // unterminated rest of the body. Both must give one token and one error, with no "done" after
  // it.
  for (bool last_line : {false, true}) {
    auto reply = support::Reply::sse({delta("x")}, false);
    reply.chunks.push_back("data: " + leak + (last_line ? "" : "\n\ndata: [DONE]\n\n"));
    cloud.on("POST", "/v1/chat/completions", reply);
    auto events = chat("p::m");
    ASSERT_EQ(events.size(), 2u) << last_line;
    const std::string masked = "Prov: key [redacted] refused, Bearer [redacted]";
    EXPECT_EQ(events[1], types::dump({{"type", "error"}, {"message", masked}}));
    EXPECT_EQ(activity().back(), "error chat Cloud chat with Prov (m) failed: " + masked);
  }
  auto log = activity();
  EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](const std::string& row) {
    return row.find("sk-secret-key") != row.npos;
  }));

  // An error status puts the message in the response body instead of the stream, and the key must
  // be masked on that path too.
  cloud.on("POST", "/v1/chat/completions",
           support::Reply::json({{"error", {{"message", "bad key sk-secret-key"}}}}, 401));
  auto events = chat("p::m");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].find("sk-secret-key"), std::string::npos) << events[0];

  EXPECT_EQ(
      chat("gone::m"),
      (std::vector<std::string>{
          R"({"type":"error","message":"The provider \"gone\" no longer exists. Pick another model."})"}));
}

TEST_F(ChatTest, SplitLinesAndCharacters) {
  // "é" is C3 A9; the line arrives in three pieces cut inside the character.
  const std::string line = "data: " + delta("café").dump() + "\n\n";
  // One past the C3 byte, so the second piece ends with C3 and the third begins with A9. Decoding
  // each chunk on its own would damage the character; the bytes must be joined into a line first.
  const auto cut = line.find("\xC3") + 1;
  support::Reply reply = support::Reply::sse({}, false);
  reply.chunks = {line.substr(0, 10), line.substr(10, cut - 10), line.substr(cut),
                  "data: [DONE]\n\n"};
  // The pause keeps the pieces from arriving together in one read.
  cloud.on("POST", "/v1/chat/completions", reply.pace(20ms));
  auto events = chat("p::m");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], R"({"type":"token","text":"café"})");

  // Two lines in one chunk keep their order.
  local.on("POST", "/api/chat",
           support::Reply::text(content("1").dump() + "\n" + content("2").dump() + "\n" + kFinal));
  events = chat("m");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], R"({"type":"token","text":"1"})");
  EXPECT_EQ(events[1], R"({"type":"token","text":"2"})");
}

// As with a local chat, a cancelled cloud reply counts the pieces received and records no usage.
TEST_F(ChatTest, CloudCancel) {
  cloud.on("POST", "/v1/chat/completions", support::Reply::sse({delta("a")}, false).then_stall());
  std::thread canceller([&] {
    std::this_thread::sleep_for(150ms);
    ollama::set_cancel(t.app, "c1");
  });
  auto events = chat("p::m");
  canceller.join();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Json::parse(events[1])["metrics"]["eval_count"], 1);
  EXPECT_TRUE(usage_rows().empty());
}

// The process's resident memory ("VmRSS") or its peak ("VmHWM"), in bytes.
std::size_t memory(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":")) return std::stoul(line.substr(field.size() + 1)) * 1024;
  return 0;
}

// A line has to be buffered until its line feed comes, so without a cap a server could make the
// buffer grow without end. Both readers must stop at 64 MiB, report it and free what they held.
TEST_F(ChatTest, EndlessLineStopsTheStream) {
  // 200 MiB without a line feed, sent piece by piece without the fake holding it.
  const std::string mib(1 << 20, 'a');
  const struct {
    std::string model, route, start, error;
  } cases[] = {
      {"m", "/api/chat", R"({"message":{"content":")",
       "Ollama sent a line longer than 64 MiB; the reply was stopped."},
      {"p::gpt-x", "/v1/chat/completions", R"(data: {"choices":[{"delta":{"content":")",
       "Prov sent a line longer than 64 MiB; the reply was stopped."},
  };
  for (const auto& c : cases) {
    // The two fakes are different types, so both branches are cast to their common base to give
    // the conditional one type.
    support::FakeServer& server = c.route == "/api/chat" ? static_cast<support::FakeServer&>(local)
                                                         : static_cast<support::FakeServer&>(cloud);
    support::Reply reply;
    reply.content_type = c.route == "/api/chat" ? "application/x-ndjson" : "text/event-stream";
    // The first chunk opens a JSON string that never closes. Only the last chunk is repeated, so
    // 200 MiB of text follow it in the same line.
    reply.chunks = {c.start, mib};
    server.on("POST", c.route, reply.repeat_last(200));
    // Without this the second case would inherit the peak of the first. The temporary stream
    // closes at the end of the statement, so the write is done before memory is read.
    std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts afresh
    const std::size_t before = memory("VmRSS");
    auto events = chat(c.model);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), types::dump(Json{{"type", "error"}, {"message", c.error}}));
#ifndef __SANITIZE_ADDRESS__ // its quarantine holds on to freed memory
    // 100 MiB leaves room for the 64 MiB line and some overhead, but not for the whole 200 MiB.
    EXPECT_LT(memory("VmHWM"), before + (100u << 20)) << c.model;
    // 16 MiB is well below the line's 64, so this holds only if the buffer was released.
    EXPECT_LT(memory("VmRSS"), before + (16u << 20)) << "the line's memory is given back";
#endif
  }
}

} // namespace
