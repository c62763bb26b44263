/*
 * Hands text to the chat stream parser and checks what comes out: events, metrics and the answer
 * at the end of the body. A raw line first passes through llm::sse_data, which gives the payload
 * or nothing. feed then turns a payload into events and updates the state that metrics, errored
 * and finish_eof read later. Events are compared as dumped JSON text, so their order and number
 * count as well as their fields.
 */
#include <gtest/gtest.h>

#include "llm/sse.h"
#include "types/chat.h"

namespace {

using namespace std::chrono_literals;
using types::ChatEvent;
using types::Json;

// A clock that moves only when the test says so.
struct FakeClock {
  // One hour past the clock's epoch, so a default-constructed instant differs from every reading.
  llm::Instant now = llm::Instant{} + 1h;
  llm::Now fn() {
    // The function holds a pointer to this clock, so a parser sees later changes to now. The clock
    // must outlive the parser and must not be moved.
    return [this] { return now; };
  }
};

std::string dump(const std::vector<ChatEvent>& events) {
  std::string out;
  for (const auto& event : events)
    out += types::dump(types::to_json(event)) + "\n";
  return out;
}

TEST(SseData, PayloadsOfLines) {
  // A data line with nothing after the colon has an empty payload, while other lines have none at
  // all. The prefix is case-sensitive and must open the line.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"data: {\"a\":1}", "{\"a\":1}"},
      {"data:{\"a\":1}", "{\"a\":1}"},
      {"data:  padded  ", "padded"},
      {"data: x\r", "x"},
      {"data: x\r\r", "x"},
      {"data:", ""},
      {": keep-alive", std::nullopt},
      {":data: x", std::nullopt},
      {"event: message", std::nullopt},
      {"id: 7", std::nullopt},
      {"Data: x", std::nullopt},
  };
  for (const auto& [line, want] : cases) {
    auto got = llm::sse_data(line);
    // Both sides become std::optional<std::string>, so an empty payload and a missing one compare
    // as different.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, want) << line;
  }
  // An empty payload is not JSON, yet it must pass without an event.
  llm::SseChatParser parser("P");
  EXPECT_TRUE(parser.feed(*llm::sse_data("data:")).empty());
}

TEST(SseChatParser, ErrorPayloads) {
  // A string error is used as it stands, and an object gives its message. A message that is absent
  // or not a string becomes "unknown error".
  const std::pair<std::string, std::string> cases[] = {
      {R"({"error":"quota"})", "{\"type\":\"error\",\"message\":\"P: quota\"}\n"},
      {R"({"error":{"message":"bad key","code":401}})",
       "{\"type\":\"error\",\"message\":\"P: bad key\"}\n"},
      {R"({"error":{"code":500}})", "{\"type\":\"error\",\"message\":\"P: unknown error\"}\n"},
      {R"({"error":{"message":7}})", "{\"type\":\"error\",\"message\":\"P: unknown error\"}\n"},
      // A null error is no error: the chunk is read as usual.
      {R"({"error":null,"choices":[{"delta":{"content":"hi"}}]})",
       "{\"type\":\"token\",\"text\":\"hi\"}\n"},
  };
  for (const auto& [payload, want] : cases) {
    llm::SseChatParser parser("P");
    EXPECT_EQ(dump(parser.feed(payload)), want) << payload;
  }
  llm::SseChatParser parser("P");
  // The error wins over the finish reason in the same chunk, so the end of the body gives no
  // metrics.
  parser.feed(R"({"error":"x","choices":[{"finish_reason":"stop"}]})");
  EXPECT_TRUE(parser.errored());
  EXPECT_EQ(parser.finish_eof(), std::nullopt);
}

TEST(SseChatParser, DeltasGiveThinkingThenToken) {
  llm::SseChatParser parser("P");
  // An empty reasoning_content falls back to reasoning. When one chunk holds both kinds, thinking
  // comes before the token.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"choices":[{"delta":{"reasoning_content":"","reasoning":"hmm"}}]})",
       "{\"type\":\"thinking\",\"text\":\"hmm\"}\n"},
      {R"({"choices":[{"delta":{"reasoning_content":"a","content":"b"}}]})",
       "{\"type\":\"thinking\",\"text\":\"a\"}\n{\"type\":\"token\",\"text\":\"b\"}\n"},
      {R"({"choices":[{"delta":{"content":""}}]})", ""},
      {R"({"choices":[{"delta":{"content":5}}]})", ""},
      {R"({"choices":[]})", ""},
      {"not json", ""},
      {R"([1,2])", ""},
  };
  for (const auto& [payload, want] : cases)
    EXPECT_EQ(dump(parser.feed(payload)), want) << payload;
  // The parser is shared by all cases, but only "b" was non-empty content. Reasoning pieces are
  // not counted.
  EXPECT_EQ(parser.metrics().eval_count, 1u);
}

TEST(SseChatParser, UsageReports) {
  struct Case {
    std::string usage;
    std::optional<std::uint64_t> prompt, completion, cached;
    std::optional<double> cost;
  };
  // Cached tokens come from either of two places. A nested count of -1 is unusable, so the 7
  // beside it is taken. 12.0 and "9" are not accepted as counts.
  const Case cases[] = {
      {R"({"prompt_tokens":10,"completion_tokens":3,"prompt_tokens_details":{"cached_tokens":5}})",
       10, 3, 5, std::nullopt},
      {R"({"prompt_cache_hit_tokens":7})", std::nullopt, std::nullopt, 7, std::nullopt},
      {R"({"prompt_tokens_details":{"cached_tokens":-1},"prompt_cache_hit_tokens":7})",
       std::nullopt, std::nullopt, 7, std::nullopt},
      {R"({"cost":0.0012})", std::nullopt, std::nullopt, std::nullopt, 0.0012},
      {R"({"completion_tokens":12.0,"prompt_tokens":"9"})", std::nullopt, std::nullopt,
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    llm::SseChatParser parser("P");
    EXPECT_TRUE(parser.feed(R"({"usage":)" + c.usage + "}").empty());
    auto m = parser.metrics();
    EXPECT_EQ(m.prompt_tokens, c.prompt) << c.usage;
    EXPECT_EQ(m.eval_count, c.completion) << c.usage;
    EXPECT_EQ(m.cached_tokens, c.cached) << c.usage;
    EXPECT_EQ(m.cost, c.cost) << c.usage;
  }
  // A later report replaces an earlier one; a malformed one leaves it.
  llm::SseChatParser parser("P");
  parser.feed(R"({"usage":{"prompt_tokens":4}})");
  parser.feed(R"({"usage":{"prompt_tokens":-4}})");
  EXPECT_EQ(parser.metrics().prompt_tokens, 4u);
  parser.feed(R"({"usage":{"prompt_tokens":6}})");
  EXPECT_EQ(parser.metrics().prompt_tokens, 6u);
}

TEST(SseChatParser, RatesAndTimes) {
  FakeClock clock;
  llm::SseChatParser parser("P", clock.fn());
  clock.now += 300ms;
  parser.feed(R"({"choices":[{"delta":{"reasoning":"r"}}]})");
  clock.now += 100ms;
  parser.feed(R"({"choices":[{"delta":{"content":"c"}}]})");
  parser.feed(R"({"usage":{"completion_tokens":40}})");

  clock.now += 300ms; // 0.4 s since the first output
  auto early = parser.metrics();
  EXPECT_EQ(early.eval_count, 40u);
  // The rate is held back while the span since the first output is this short.
  EXPECT_EQ(early.tokens_per_second, std::nullopt);
  // Time to first token runs to the first content, 300 + 100 ms, not to the reasoning at 300 ms.
  EXPECT_EQ(early.time_to_first_token_ms, 400u);
  EXPECT_EQ(early.total_ms, 700u);

  clock.now += 1600ms; // 2 s since the first output
  // The first token only starts the span, so the rate is (40 - 1) / 2 s = 19.5. The span starts at
  // the reasoning piece.
  EXPECT_EQ(parser.metrics().tokens_per_second, 19.5);

  // One piece of content is no rate, however long it took.
  FakeClock single;
  llm::SseChatParser one("P", single.fn());
  one.feed(R"({"choices":[{"delta":{"content":"c"}}]})");
  single.now += 5s;
  // Without a usage report, the count is the number of content pieces.
  EXPECT_EQ(one.metrics().eval_count, 1u);
  EXPECT_EQ(one.metrics().tokens_per_second, std::nullopt);
  EXPECT_EQ(llm::SseChatParser("P").metrics().eval_count, std::nullopt);
}

TEST(SseChatParser, EndOfBody) {
  llm::SseChatParser finished("P");
  // A finish reason without [DONE] leaves the metrics for finish_eof to hand over.
  finished.feed(R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]})");
  auto metrics = finished.finish_eof();
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->eval_count, 1u);
  EXPECT_EQ(finished.finish_eof(), std::nullopt) << "only once";

  llm::SseChatParser marker("P");
  marker.feed(R"({"choices":[{"finish_reason":"stop"}]})");
  // [DONE] gives the Done event itself, so finish_eof has nothing left to report.
  auto events = marker.feed("[DONE]");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ChatEvent::Done>(events[0]));
  EXPECT_EQ(marker.finish_eof(), std::nullopt);

  llm::SseChatParser unfinished("P");
  // A null finish_reason is not a finish, so a body that stops here gives no metrics.
  unfinished.feed(R"({"choices":[{"delta":{"content":"x"},"finish_reason":null}]})");
  EXPECT_EQ(unfinished.finish_eof(), std::nullopt);
}

} // namespace
