/*
 * Sends chat requests to a local fake server and checks both what goes out and how the answer is
 * reduced to a message with optional usage, or to an error sentence. The fixture's target and body
 * are read at each call, so a test changes them first, sets the server's reply, and then calls.
 * Replies stay in force for later requests until replaced. The closing tests need no server: they
 * build assistant turns for the history and convert tool calls to and from JSON.
 */
#include "llm/chat.h"

#include <gtest/gtest.h>

#include "agent/tool_call.h"
#include "support/fake_server.h"
#include "types/record.h"

namespace {

using namespace std::chrono_literals;
using llm::Json;
using support::Reply;

// Wraps the message as the sole choice, then copies the extra members to the top level of the
// reply, where they replace members of the same name.
Json reply_with(Json message, Json extra = Json::object()) {
  Json r = {{"choices", Json::array({{{"index", 0}, {"message", std::move(message)}}})}};
  for (auto& [k, v] : extra.items())
    r[k] = v;
  return r;
}

// Member order matters: the target's initialiser asks the server for its address, so the server
// has to be declared before it.
struct ChatTest : testing::Test {
  net::Client client;
  support::FakeOpenAi ai{"/openai"};
  llm::OpenAiTarget target{.name = "Prov",
                           .base_url = ai.base_url() + "/",
                           .headers = {{"X-Title", "T"}, {"X-Other", "O"}},
                           .model = "gpt-4o",
                           .key = "sk-test-key-123"};
  Json body = llm::agent_body("gpt-4o", std::vector<Json>{{{"role", "user"}, {"content", "hi"}}});

  std::expected<Json, llm::CallError> call() {
    return llm::agent_request(client, target, body, 5s);
  }
  // Sends a request of its own and turns the outcome into text. The time-out is ruled out before
  // the message is read, because std::get throws when the variant holds another alternative.
  std::string failure() {
    auto r = call();
    if (r) return "succeeded";
    if (std::holds_alternative<llm::TimedOut>(r.error())) return "timed out";
    return std::get<llm::Failed>(r.error()).message;
  }
};

TEST_F(ChatTest, BodyMembers) {
  const std::vector<Json> messages = {{{"role", "user"}, {"content", "a"}}};
  // Comparing the dumped text pins the order of the members as well as their values. With no tools
  // argument there is no tools member.
  EXPECT_EQ(
      llm::agent_body("m", messages).dump(),
      R"({"model":"m","messages":[{"role":"user","content":"a"}],"stream":false,"temperature":0.2})");
  const std::vector<Json> none;
  // An empty tool list that is passed explicitly still writes an empty array, unlike an omitted
  // one.
  EXPECT_EQ(llm::agent_body("m", messages, std::span<const Json>(none))["tools"], Json::array());
}

TEST_F(ChatTest, PostsToChatCompletionsWithAndWithoutTrailingSlash) {
  ai.completion(support::FakeOpenAi::text_reply("hello"));
  // No slash, one slash and two slashes must all lead to the same path, which the count of three
  // below confirms.
  for (std::string base : {ai.base_url(), ai.base_url() + "/", ai.base_url() + "//"}) {
    target.base_url = base;
    auto r = call();
    // The streamed failure() runs only when the assertion fails; otherwise its extra request would
    // upset the count of three.
    ASSERT_TRUE(r) << failure();
    EXPECT_EQ((*r)["message"].dump(), R"({"role":"assistant","content":"hello","thinking":""})");
    EXPECT_EQ((*r)["usage"].dump(),
              R"({"prompt_tokens":10,"completion_tokens":5,"cost":null,"cached_tokens":null})");
  }
  ASSERT_EQ(ai.count("POST", "/openai/chat/completions"), 3u);
  auto got = ai.last();
  EXPECT_EQ(got.json(), body);
  EXPECT_EQ(got.header("Authorization"), "Bearer sk-test-key-123");
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  EXPECT_EQ(got.header("X-Title"), "T");
  EXPECT_EQ(got.header("X-Other"), "O");
}

TEST_F(ChatTest, KeylessTargetSendsNoAuthorization) {
  ai.completion(support::FakeOpenAi::text_reply("x"));
  // Without a key the Authorization header is left out entirely, not sent empty, and the target's
  // other headers still go.
  target.key.reset();
  ASSERT_TRUE(call());
  EXPECT_FALSE(ai.last().header("Authorization"));
  EXPECT_EQ(ai.last().header("X-Other"), "O");
}

TEST_F(ChatTest, NormalisesMessageAndUsage) {
  struct Case {
    Json message;
    // Null means the reply carries no usage member at all.
    Json usage;
    std::string want_message;
    std::string want_usage; // "" when absent
  };
  const Json calls =
      Json::parse(R"([{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}])");
  // When both reasoning members are present, reasoning_content wins. A message that is not an
  // object gives empty strings rather than an error. Cached tokens come from prompt_tokens_details
  // or prompt_cache_hit_tokens, and a count of -1 or 2.5 becomes null. Once usage is sent, its
  // four members are all written, with null for what is unknown.
  const Case cases[] = {
      {{{"content", nullptr}, {"tool_calls", calls}},
       nullptr,
       R"({"role":"assistant","content":"","thinking":"","tool_calls":)" + calls.dump() + "}",
       ""},
      {{{"content", "a"}, {"reasoning_content", "rc"}, {"reasoning", "r"}},
       nullptr,
       R"({"role":"assistant","content":"a","thinking":"rc"})",
       ""},
      {{{"content", "a"}, {"reasoning", "r"}},
       nullptr,
       R"({"role":"assistant","content":"a","thinking":"r"})",
       ""},
      {"not an object",
       {{"prompt_tokens_details", {{"cached_tokens", 12}}}, {"cost", 0.5}},
       R"({"role":"assistant","content":"","thinking":""})",
       R"({"prompt_tokens":null,"completion_tokens":null,"cost":0.5,"cached_tokens":12})"},
      {{{"content", "a"}},
       {{"prompt_cache_hit_tokens", 7}},
       R"({"role":"assistant","content":"a","thinking":""})",
       R"({"prompt_tokens":null,"completion_tokens":null,"cost":null,"cached_tokens":7})"},
      {{{"content", "a"}},
       {{"prompt_tokens_details", {{"cached_tokens", -1}}}, {"prompt_cache_hit_tokens", 2.5}},
       R"({"role":"assistant","content":"a","thinking":""})",
       R"({"prompt_tokens":null,"completion_tokens":null,"cost":null,"cached_tokens":null})"},
  };
  for (const auto& c : cases) {
    Json reply =
        reply_with(c.message, c.usage.is_null() ? Json::object() : Json{{"usage", c.usage}});
    ai.completion(reply);
    auto r = call();
    ASSERT_TRUE(r) << failure();
    EXPECT_EQ((*r)["message"].dump(), c.want_message);
    if (c.want_usage.empty())
      EXPECT_FALSE(r->contains("usage"));
    else
      EXPECT_EQ((*r)["usage"].dump(), c.want_usage);
    // The size check shows that nothing else from the reply, such as the choices, reaches the
    // caller.
    EXPECT_EQ(r->size(), c.want_usage.empty() ? 1u : 2u);
  }
}

TEST_F(ChatTest, FailuresOfASuccessfulStatus) {
  struct Case {
    Reply reply;
    std::string want;
  };
  // An error member decides the outcome even under a successful status. Its message or plain
  // string is quoted, and a form with neither becomes "unknown error". A choice without a message
  // counts as no choice.
  const Case cases[] = {
      {Reply::json({{"error", {{"message", "model overloaded"}}}}), "Prov: model overloaded"},
      {Reply::json({{"error", "plain text"}}), "Prov: plain text"},
      {Reply::json({{"error", {{"code", 1}}}}), "Prov: unknown error"},
      {Reply::json({{"error", true}}), "Prov: unknown error"},
      {Reply::json({{"error", "echo sk-test-key-123"}}), "Prov: echo [redacted]"},
      {Reply::json({{"choices", Json::array()}}), "Prov sent a reply with no choices."},
      {Reply::json({{"choices", {{{"index", 0}}}}}), "Prov sent a reply with no choices."},
      {Reply::text("<html>oops</html>"), "Prov sent a reply that is not JSON."},
  };
  for (const auto& c : cases) {
    ai.completion(c.reply);
    EXPECT_EQ(failure(), c.want);
  }
  // A null error member is treated as absent, so the reply still succeeds.
  ai.completion(reply_with({{"content", "ok"}}, {{"error", nullptr}}));
  EXPECT_EQ(failure(), "succeeded");
}

TEST_F(ChatTest, ErrorStatusIsExplainedAndTheKeyMasked) {
  ai.completion(
      Reply::json({{"error", {{"message", "Incorrect API key provided: sk-test-key-123"}}}}, 401));
  EXPECT_EQ(failure(), "Prov rejected the API key (HTTP 401). Check it in Settings > Cloud "
                       "providers. (Incorrect API key provided: [redacted])");
  // The wait comes from the response header, while the plain text body is quoted in brackets at
  // the end.
  ai.completion(Reply::text("busy", 429).header("Retry-After", "12"));
  EXPECT_EQ(failure(), "Prov rate limit reached (HTTP 429). Retry after 12 s. (busy)");
}

TEST_F(ChatTest, TransportFailures) {
  ai.completion(Reply::hang());
  const auto start = std::chrono::steady_clock::now();
  // Calls agent_request directly to replace the fixture's 5 s limit with 400 ms. The 2 s bound
  // leaves slack for a slow machine but would still expose a longer limit.
  auto r = llm::agent_request(client, target, body, 400ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<llm::TimedOut>(r.error()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // A space is not allowed in a header name, so the request fails. Just the start of the sentence
  // is compared, since the rest is left to the transport's wording.
  target.headers = {{"Bad Header", "x"}};
  EXPECT_EQ(failure().rfind("Request to Prov failed: ", 0), 0u);

  // The bad header has to go first, or the request would fail on it instead of reaching the
  // stopped server.
  target.headers.clear();
  ai.stop();
  EXPECT_EQ(failure(), "Could not connect to Prov (Connection refused). Check your internet "
                       "connection and the base URL.");
}

TEST(AssistantHistory, BuildsTheTurnFromParsedCalls) {
  const std::vector<llm::HistoryCall> none;
  // A thought is dropped when the turn has no tool calls.
  EXPECT_EQ(llm::assistant_history("text", "thought", none).dump(),
            R"({"role":"assistant","content":"text"})");

  const auto call =
      *types::read_text<agent::tools::ToolCall>(R"({"name":"read_file","args":{"path":"a.txt"}})");
  const std::vector<llm::HistoryCall> calls = {{"call_1", call.name, call.args}};
  // Arguments are written as a string of JSON, hence the escaped quotes. A thought of only white
  // space is left out, while the one below is kept with its outer spaces.
  EXPECT_EQ(llm::assistant_history("", " \n ", calls).dump(),
            R"({"role":"assistant","content":"","tool_calls":[{"id":"call_1","type":"function",)"
            R"("function":{"name":"read_file","arguments":"{\"path\":\"a.txt\"}"}}]})");
  EXPECT_EQ(llm::assistant_history("", " why ", calls)["reasoning_content"], " why ");
}

TEST(ToolCall, JsonForm) {
  agent::tools::ToolCall call{.name = "search", .args = {{"pattern", "x"}}};
  EXPECT_EQ(types::write(call), R"({"name":"search","args":{"pattern":"x"}})");
  EXPECT_EQ(types::read_text<agent::tools::ToolCall>(types::write(call)), call);
  // Missing args default to an empty object, but a missing name is an error and args of another
  // type are refused.
  EXPECT_EQ(types::read_text<agent::tools::ToolCall>(R"({"name":"s"})")->args, Json::object());
  EXPECT_EQ(types::read_text<agent::tools::ToolCall>(R"({"args":{}})").error(),
            "missing field `name`");
  EXPECT_FALSE(types::read_text<agent::tools::ToolCall>(R"({"name":"s","args":[1]})"));
}

} // namespace
