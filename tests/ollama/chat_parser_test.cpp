/*
 * Feeds single lines of server output to the chat and pull parsers and compares the resulting
 * events in their JSON form. A chat parser serves one reply and keeps state between lines: the
 * token count, the time of the first token and whether the reply is done. Its clock is passed in,
 * so the tests move time by hand and can expect exact metrics without sleeping.
 */
#include <gtest/gtest.h>

#include "ollama/chat_parser.h"
#include "ollama/pull.h"

namespace {

using namespace std::chrono_literals;
using types::Json;

// Writes one event per line, so a comparison covers number and order as well as content. No events
// give an empty string.
std::string dump(const std::vector<types::ChatEvent>& events) {
  std::string out;
  for (const auto& event : events)
    out += types::dump(types::to_json(event)) + "\n";
  return out;
}

TEST(ChatParser, Lines) {
  // One line may yield two events, with thinking ahead of the text. An error that is not a string
  // is ignored, and "true" as a string does not finish the reply. An error event leaves done()
  // false too.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"message":{"role":"assistant","content":"Hi"},"done":false})",
       "{\"type\":\"token\",\"text\":\"Hi\"}\n"},
      {R"({"message":{"thinking":"so","content":"x"}})",
       "{\"type\":\"thinking\",\"text\":\"so\"}\n{\"type\":\"token\",\"text\":\"x\"}\n"},
      {R"({"error":"model not found"})",
       "{\"type\":\"error\",\"message\":\"Ollama: model not found\"}\n"},
      {R"({"error":{"message":"x"}})", ""},
      {R"({"message":{"content":""},"done":"true"})", ""},
      {"garbage", ""},
  };
  for (const auto& [line, want] : cases) {
    ollama::ChatParser parser;
    EXPECT_EQ(dump(parser.feed_line(line)), want) << line;
    EXPECT_FALSE(parser.done()) << line;
  }
}

TEST(ChatParser, FinalLineMetrics) {
  llm::Instant now = llm::Instant{} + 1h;
  // The parser takes its start time here. The lambda refers to now, so each later step is visible
  // to it.
  ollama::ChatParser parser([&] { return now; });
  now += 120ms;
  parser.feed_line(R"({"message":{"content":"a"}})");
  now += 50ms;
  // 100 tokens in 2000000000 ns give 50 per second. The first token came at 120 ms and the end 50
  // ms later, at 170 ms. The empty content adds no token event.
  auto events = parser.feed_line(
      R"({"message":{"content":""},"done":true,"eval_count":100,"eval_duration":2000000000})");
  EXPECT_TRUE(parser.done());
  EXPECT_EQ(dump(events), "{\"type\":\"done\",\"metrics\":{\"eval_count\":100,\"tokens_per_"
                          "second\":50.0,\"time_to_first_token_ms\":120,\"total_ms\":170,"
                          "\"prompt_tokens\":0}}\n");

  // A duration of zero gives no rate instead of a division by zero. A negative eval_count becomes
  // null, while a prompt count that is not a whole number becomes 0.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"done":true,"eval_count":10,"eval_duration":0,"prompt_eval_count":7})",
       R"({"eval_count":10,"tokens_per_second":null,"time_to_first_token_ms":null,"total_ms":0,"prompt_tokens":7})"},
      {R"({"done":true,"eval_count":-1,"eval_duration":5,"prompt_eval_count":1.5})",
       R"({"eval_count":null,"tokens_per_second":null,"time_to_first_token_ms":null,"total_ms":0,"prompt_tokens":0})"},
  };
  for (const auto& [line, want] : cases) {
    // A new parser for each case starts at the current now, which does not move, so total_ms is 0.
    ollama::ChatParser p([&] { return now; });
    auto got = p.feed_line(line);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(types::dump(types::to_json(std::get<types::ChatEvent::Done>(got[0]).metrics)), want);
  }
}

TEST(ChatParser, PartialMetrics) {
  llm::Instant now = llm::Instant{} + 1h;
  ollama::ChatParser parser([&] { return now; });
  EXPECT_EQ(parser.partial_metrics().eval_count, std::nullopt);
  now += 10ms;
  parser.feed_line(R"({"message":{"content":"a"}})");
  EXPECT_EQ(parser.partial_metrics().eval_count, 1u);
  // One token spans no time, so there is no rate yet.
  EXPECT_EQ(parser.partial_metrics().tokens_per_second, std::nullopt);
  now += 500ms;
  parser.feed_line(R"({"message":{"content":"b"}})");
  parser.feed_line(R"({"message":{"content":"c"}})");
  auto m = parser.partial_metrics();
  EXPECT_EQ(m.eval_count, 3u);
  // The rate leaves out the first token, which only starts the clock: two more tokens in 0.5 s
  // give 4.0 per second.
  EXPECT_EQ(m.tokens_per_second, 4.0);
  EXPECT_EQ(m.time_to_first_token_ms, 10u);
  EXPECT_EQ(m.total_ms, 510u);
  // Unknown until the final line, so it stays empty here, whereas the done metrics report a
  // missing count as 0.
  EXPECT_EQ(m.prompt_tokens, std::nullopt);
}

TEST(PullLine, Events) {
  // Counts must be whole and not negative, so 5.0 and -1 both become null. An error string
  // outranks the status, even "success", but an error object is ignored. A line without a string
  // status gives no event.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"status":"pulling manifest"})",
       R"({"type":"progress","status":"pulling manifest","completed":null,"total":null})"},
      {R"({"status":"downloading","completed":5,"total":10})",
       R"({"type":"progress","status":"downloading","completed":5,"total":10})"},
      {R"({"status":"downloading","completed":5.0,"total":-1})",
       R"({"type":"progress","status":"downloading","completed":null,"total":null})"},
      {R"({"status":"success"})", R"({"type":"done"})"},
      {R"({"status":"success","error":"disk full"})",
       R"({"type":"error","message":"Ollama: disk full"})"},
      {R"({"status":"x","error":{"a":1}})",
       R"({"type":"progress","status":"x","completed":null,"total":null})"},
      {R"({"status":3})", ""},
      {R"(["status"])", ""},
      {"not json", ""},
  };
  for (const auto& [line, want] : cases) {
    auto event = ollama::parse_pull_line(line);
    EXPECT_EQ(event ? types::dump(types::to_json(*event)) : "", want) << line;
  }
}

} // namespace
