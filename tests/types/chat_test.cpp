/*
 * Pins the exact JSON text of chat events, metrics, messages, message lists, chats and summaries,
 * and what the readers take or refuse. Tables of cases drive the checks: a value is written and
 * compared byte for byte with a literal, and text is read back and compared with ==. The last two
 * tests set two routes against each other instead: the request builder that gives text against the
 * dump of the same request as a value, and the recogniser of written lists against a full read and
 * rewrite. full_metrics supplies the one record with all metrics present.
 */
#include "types/chat.h"

#include <limits>

#include <gtest/gtest.h>

namespace {

using types::Chat;
using types::ChatEvent;
using types::ChatMessage;
using types::ChatMetrics;

// Values go in by position: eval_count 12, tokens_per_second 42.5, time_to_first_token_ms 300,
// total_ms 1500, prompt_tokens 99, cost 0.0025, cached_tokens 50. They all differ, so a writer or
// reader that swaps two fields is caught.
ChatMetrics full_metrics() {
  return {12, 42.5, 300, 1500, 99, 0.0025, 50};
}

// Absent metrics are written in two ways. The first four always appear, as null when they have no
// value, while prompt_tokens, cost and cached_tokens are left out altogether. The two Done cases
// show the least and the most that can be written.
TEST(ChatEvent, WrittenForms) {
  ChatMetrics only_eval;
  only_eval.eval_count = 12;
  struct Case {
    ChatEvent event;
    const char* text;
  };
  // The expected texts are raw strings, so the \n in the Thinking case is a backslash and a letter
  // there, while the event itself holds a real line feed.
  const Case cases[] = {
      {ChatEvent::Token{"Hel"}, R"({"type":"token","text":"Hel"})"},
      {ChatEvent::Thinking{"why\n"}, R"({"type":"thinking","text":"why\n"})"},
      {ChatEvent::Error{"Ollama request failed: x"},
       R"({"type":"error","message":"Ollama request failed: x"})"},
      {ChatEvent::Done{only_eval},
       R"({"type":"done","metrics":{"eval_count":12,"tokens_per_second":null,)"
       R"("time_to_first_token_ms":null,"total_ms":null}})"},
      {ChatEvent::Done{full_metrics()},
       R"({"type":"done","metrics":{"eval_count":12,"tokens_per_second":42.5,)"
       R"("time_to_first_token_ms":300,"total_ms":1500,"prompt_tokens":99,"cost":0.0025,)"
       R"("cached_tokens":50}})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(types::write(c.event), c.text);
}

// A whole double keeps its ".0", so 5.0 does not turn into the integer 5. JSON has no infinity or
// NaN, so those become null.
TEST(ChatMetrics, Floats) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {5.0, "5.0"},
      {0.0, "0.0"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {1e300, "1e+300"},
  };
  for (const auto& c : cases) {
    // The same number goes into a field that is always written and into one that is left out when
    // absent. With infinity, cost still appears, as null: leaving it out depends on the value
    // being absent, not on its being unwritable.
    ChatMetrics m;
    m.tokens_per_second = c.value;
    m.cost = c.value;
    EXPECT_EQ(types::write(m), std::string(R"({"eval_count":null,"tokens_per_second":)") + c.text +
                                   R"(,"time_to_first_token_ms":null,"total_ms":null,"cost":)" +
                                   c.text + "}");
  }
}

// Reading is looser than writing: members may be missing, null or given by position, but a value
// of the wrong kind is refused.
TEST(ChatMetrics, Reading) {
  auto full = types::read_text<ChatMetrics>(types::write(full_metrics()));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, full_metrics());

  // No metric is required, not even the four that the writer always gives.
  auto empty = types::read_text<ChatMetrics>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ChatMetrics{});

  // A null counts as absent also for cost, prompt_tokens and cached_tokens, where the writer would
  // leave the member out.
  auto nulls = types::read_text<ChatMetrics>(
      R"({"eval_count":null,"cost":null,"prompt_tokens":null,"cached_tokens":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, ChatMetrics{});

  // Integers are accepted where a double is stored, so 7 reads as 7.0. 18446744073709551615 is the
  // largest unsigned 64-bit number; going through a signed integer or a double on the way would
  // change it.
  auto ints = types::read_text<ChatMetrics>(
      R"({"cost":0,"tokens_per_second":7,"eval_count":18446744073709551615})");
  ASSERT_TRUE(ints) << ints.error();
  EXPECT_EQ(ints->cost, 0.0);
  EXPECT_EQ(ints->tokens_per_second, 7.0);
  EXPECT_EQ(ints->eval_count, 18446744073709551615u);

  // An array fills the fields in their written order: 4 is the fourth element and lands in
  // total_ms, 5 is the fifth and lands in prompt_tokens. The two trailing fields may be missing.
  auto positional = types::read_text<ChatMetrics>("[1,null,null,4,5]");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->total_ms, 4u);
  EXPECT_EQ(positional->prompt_tokens, 5u);

  // Counts take neither fractions nor negative numbers, and quoted numbers are not converted.
  // Three elements are too few for the array form and eight exceed the seven fields. A repeated
  // key is refused even when both values agree.
  for (const char* text :
       {R"({"eval_count":12.5})", R"({"eval_count":-1})", R"({"total_ms":"1"})", R"({"cost":"0"})",
        "[1,null,null]", "[1,2.0,3,4,5,6.0,7,8]", R"({"eval_count":1,"eval_count":1})"})
    EXPECT_FALSE(types::read_text<ChatMetrics>(text)) << text;
}

// An absent image list and an empty one are different values: the first leaves the member out, the
// second writes "images":[] and must come back as an empty list.
TEST(ChatMessage, WritingAndRoundTrip) {
  struct Case {
    ChatMessage message;
    const char* text;
  };
  // The third initialiser is metrics and the fourth is images; {} leaves either absent.
  // ChatMetrics{} is present though empty, so it writes an object with four nulls.
  const Case cases[] = {
      {{"user", "hi", {}, {}}, R"({"role":"user","content":"hi"})"},
      {{"user", "look", {}, std::vector<std::string>{}},
       R"({"role":"user","content":"look","images":[]})"},
      {{"user", "look", {}, std::vector<std::string>{"data:image/png;base64,AAAA"}},
       R"({"role":"user","content":"look","images":["data:image/png;base64,AAAA"]})"},
      {{"assistant", "ok", ChatMetrics{}, {}},
       R"({"role":"assistant","content":"ok","metrics":{"eval_count":null,)"
       R"("tokens_per_second":null,"time_to_first_token_ms":null,"total_ms":null}})"},
  };
  // Reading starts from the literal and not from the writer's result, so an error made alike by
  // writer and reader cannot cancel out.
  for (const auto& c : cases) {
    EXPECT_EQ(types::write(c.message), c.text);
    auto back = types::read_text<ChatMessage>(c.text);
    // An ASSERT leaves the whole test at once, which keeps the dereference below it from touching
    // a failed result.
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.message);
  }
}

TEST(ChatMessage, Reading) {
  // Members may come in any order, the unknown "at" is ignored, and null leaves images and metrics
  // absent.
  auto nulls = types::read_text<ChatMessage>(
      R"({"images":null,"metrics":null,"content":"c","role":"system","at":"2024"})");
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_EQ(*nulls, (ChatMessage{"system", "c", {}, {}}));

  // The array form nests: metrics is itself given by position, with four elements, the last of
  // which is total_ms.
  auto positional = types::read_text<ChatMessage>(R"(["user","c",[1,2,3,4],["i"]])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->metrics->total_ms, 4u);
  EXPECT_EQ(positional->images, std::vector<std::string>{"i"});

  struct Case {
    const char* text;
    const char* error;
  };
  // Two elements are required and four are possible, so an array of one and an array of five both
  // fail on length. A wrong type inside images is reported in the same words as one at the top.
  const Case cases[] = {
      {R"({"content":"c"})", "missing field `role`"},
      {R"({"role":"user"})", "missing field `content`"},
      {R"({"role":"user","content":5})", "invalid type: integer `5`, expected a string"},
      {R"({"role":"user","content":"c","images":[1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"role":"user","content":"c","images":"i"})",
       "invalid type: string \"i\", expected a sequence"},
      {R"({"role":"user","content":"c","role":"x"})", "duplicate field `role`"},
      {R"(["user"])", "invalid length 1"},
      {R"(["user","c",null,null,1])", "invalid length 5"},
  };
  // The expected sentence is searched for within the error, so the reader may put further detail
  // around it.
  for (const auto& c : cases) {
    auto message = types::read_text<ChatMessage>(c.text);
    ASSERT_FALSE(message) << c.text;
    EXPECT_NE(message.error().find(c.error), std::string::npos)
        << c.text << ": " << message.error();
  }
}

TEST(MessageList, Forms) {
  EXPECT_EQ(types::dump(types::messages_to_json({})), "[]");
  // The reader allows whitespace around the list, which the writer never produces for it.
  auto empty = types::read_messages_text(" [] ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // One message has images without metrics, the other metrics without images, so both optional
  // members are seen present and absent in one list.
  const std::vector<ChatMessage> messages = {
      {"user", "q", {}, std::vector<std::string>{"img"}},
      {"assistant", "a", full_metrics(), {}},
  };
  const std::string text = types::dump(types::messages_to_json(messages));
  EXPECT_EQ(text, R"([{"role":"user","content":"q","images":["img"]},)"
                  R"({"role":"assistant","content":"a","metrics":{"eval_count":12,)"
                  R"("tokens_per_second":42.5,"time_to_first_token_ms":300,"total_ms":1500,)"
                  R"("prompt_tokens":99,"cost":0.0025,"cached_tokens":50}}])");
  auto from_text = types::read_messages_text(text);
  ASSERT_TRUE(from_text) << from_text.error();
  EXPECT_EQ(*from_text, messages);
  // Reading from the value skips the text altogether, and must still give the same messages as
  // reading from the text.
  auto from_value = types::read_messages(types::messages_to_json(messages));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, messages);

  // A single message is not taken as a list of one, text after the list is an error, and one
  // incomplete message fails the whole list.
  EXPECT_FALSE(types::read_messages_text(R"({"role":"user","content":"c"})"));
  EXPECT_FALSE(types::read_messages_text(R"([{"role":"user","content":"c"}] x)"));
  EXPECT_FALSE(types::read_messages_text(R"([{"role":"user"}])"));
}

TEST(ChatRecord, RoundTripAndRejections) {
  // The order is id, title, model, messages, created_at, updated_at, in the initialiser as in the
  // written text.
  const Chat chat{"c1",
                  "Title",
                  "openai::gpt",
                  {{"user", "q", {}, {}}, {"assistant", "a", full_metrics(), {}}},
                  "2024-01-01T00:00:00Z",
                  "2024-01-02T00:00:00Z"};
  const std::string text = types::write(chat);
  // Only the two ends of the text are compared, because the form of the messages between them is
  // pinned by the list test.
  EXPECT_TRUE(text.starts_with(R"({"id":"c1","title":"Title","model":"openai::gpt","messages":[)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"(],"created_at":"2024-01-01T00:00:00Z",)"
                             R"("updated_at":"2024-01-02T00:00:00Z"})"))
      << text;
  auto back = types::read_text<Chat>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, chat);

  // The inner ["user","c"] is a message by position with just its two required elements.
  auto positional = types::read_text<Chat>(R"(["i","t","m",[["user","c"]],"a","b"])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->messages.at(0).content, "c");

  struct Case {
    const char* text;
    const char* error;
  };
  // An empty object does not pass for an empty message list, and the array form needs all six
  // elements, so five are too few.
  const Case cases[] = {
      {R"({"id":"i","title":"t","model":"m","messages":[],"updated_at":"u"})",
       "missing field `created_at`"},
      {R"({"id":"i","title":"t","model":"m","messages":{},"created_at":"c","updated_at":"u"})",
       "expected a sequence"},
      {R"(["i","t","m",[],"a"])", "invalid length 5"},
  };
  for (const auto& c : cases) {
    auto read = types::read_text<Chat>(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().find(c.error), std::string::npos) << c.text << ": " << read.error();
  }
}

// A summary carries the number of messages in place of the messages themselves.
TEST(ChatSummary, Written) {
  EXPECT_EQ(types::write(types::ChatSummary{"c1", "T", "m", 4, "u"}),
            R"({"id":"c1","title":"T","model":"m","message_count":4,"updated_at":"u"})");
}

} // namespace

// The request text equals the dump of the same request built as a value, on
// texts the escaping must get right.
TEST(ChatRequest, TextEqualsTheDumpOfTheValue) {
  // The text with a NUL needs its length of 10 spelled out, since a plain literal would end after
  // "nul". The ill-formed UTF-8 is there because both routes must replace bad bytes in the same
  // way.
  const std::vector<std::string> texts = {
      "",
      "plain",
      "\"quoted\" \\ back\\slash / slash",
      "line\nbreak\r\ttab \b\f",
      std::string("nul\0inside", 10),
      "\x01\x1f\x7f control",
      "\u00e9\u2028\u2029\U0001F600",
      "bad \xff\xfe utf-8 \xc3",
      "</script><!--",
  };
  // A braced list of pairs that start with strings becomes an object. The second set adds a nested
  // object and a double, so members passed along must be written in full depth.
  for (const auto& rest : {types::Json{{"stream", true}},
                           types::Json{{"stream", true},
                                       {"options", {{"temperature", 0.5}, {"num_ctx", 8192}}},
                                       {"keep_alive", "30m"},
                                       {"think", false}}}) {
    // Zero messages give an empty list, one needs no comma, and nine is the number of texts, so
    // each text then serves once as role and once as content.
    for (std::size_t n : {0u, 1u, 2u, 9u}) {
      std::vector<types::ChatMessage> messages(n);
      types::Json list = types::Json::array();
      for (std::size_t i = 0; i < n; ++i) {
        // The shift by 3 keeps role and content different: for i = 0 the role is the text with
        // line breaks and the content is empty.
        messages[i].role = texts[(i + 3) % texts.size()];
        messages[i].content = texts[i % texts.size()];
        messages[i].metrics.emplace().eval_count = 3; // never sent
        list.push_back({{"role", messages[i].role}, {"content", messages[i].content}});
      }
      // Member order is part of the comparison: model and messages come first, then the members of
      // rest in their own order.
      types::Json value = {{"model", texts[n % texts.size()]}, {"messages", list}};
      for (const auto& [key, member] : rest.items())
        value[key] = member;
      EXPECT_EQ(types::chat_request_text(texts[n % texts.size()], messages, rest),
                types::dump(value))
          << n;
    }
  }
}

// A text taken as already written must read and write back to itself; a text
// the writer gave must be taken. Checked on awkward records and texts.
TEST(MessageList, WrittenFormIsRecognisedExactly) {
  const std::vector<std::string> texts = {
      "",
      "\"quoted\" \\ back\\slash / slash",
      "line\nbreak\r\ttab \b\f",
      std::string("nul\0inside", 10),
      "\x01\x1f\x7f control",
      "\u00e9\u2028\U0001F600",
      "bad \xff\xfe utf-8 \xc3",
  };
  // Numbers whose written form is easy to get wrong: 1e20 is whole but written with an exponent,
  // total_ms is the largest unsigned 64-bit value, and 1.5e-7 is written as 1.5e-07.
  ChatMetrics odd;
  odd.tokens_per_second = 1e20;
  odd.total_ms = std::numeric_limits<std::uint64_t>::max();
  odd.cost = 1.5e-7;
  // Whole doubles are written as 40.0 and -0.0, while the count beside them is a plain 0.
  ChatMetrics whole;
  whole.eval_count = 0;
  whole.tokens_per_second = 40;
  whole.cost = -0.0;
  // The inner braces are one empty message list, so the plain "[]" is covered too.
  std::vector<std::vector<ChatMessage>> lists = {{}};
  // Each text appears as role, as content and as image. Odd and even rounds take different
  // metrics, and the second message has an empty image list where the first has none.
  for (std::size_t i = 0; i < texts.size(); ++i)
    lists.push_back(
        {{texts[i], texts[(i + 1) % texts.size()], {}, {}},
         {"assistant", texts[i], i % 2 ? odd : full_metrics(), std::vector<std::string>{}},
         {"user", "", whole, std::vector<std::string>{texts[i], "x"}}});
  // A plain run of three million bytes comes before the characters that need care, so the scan
  // must still notice them at the very end.
  lists.push_back({{"assistant", std::string(3'000'000, 'w') + "\"\n\U0001F600", {}, {}}});
  for (const auto& messages : lists) {
    const std::string written = types::dump(types::messages_to_json(messages));
    EXPECT_TRUE(types::is_written_messages_text(written)) << written.substr(0, 200);
  }

  const std::vector<std::string> stored = {
      "[]",
      " []",
      "[] ",
      "[ ]",
      "[\n]",
      "{}",
      "",
      "[",
      "[]]",
      "[1]",
      "null",
      R"([{"role":"user","content":"hi"}])",
      R"([{"role":"user","content":"hi"},])",
      R"([{"role":"user","content":"hi"} ])",
      R"([{"role": "user","content":"hi"}])",
      R"([{"content":"hi","role":"user"}])",
      R"([{"role":"user","content":"hi","at":"2024"}])",
      R"([{"role":"user","role":"user","content":"hi"}])",
      R"([{"role":"user","content":"hi","metrics":null}])",
      R"([{"role":"user","content":"hi","images":null}])",
      R"([{"role":"user","content":"hi","images":[]}])",
      R"([{"role":"user","content":"hi","images":["a",1]}])",
      R"([{"role":"user","content":"hi","images":["a"],"metrics":{"eval_count":1,"tokens_per_second":null,"time_to_first_token_ms":null,"total_ms":null}}])",
      R"([["user","hi"]])",
      R"([{"role":"user"}])",
      R"([{"role":"user","content":5}])",
      R"([{"role":"user","content":"\/"}])",
      R"([{"role":"user","content":"\u0041"}])",
      R"([{"role":"user","content":"\u00e9"}])",
      R"([{"role":"user","content":"\u001F"}])",
      R"([{"role":"user","content":"\u001f"}])",
      R"([{"role":"user","content":"\u000a"}])",
      R"([{"role":"user","content":"\n\t\"\\\b\f\r\u0000"}])",
      R"([{"role":"user","content":"\ud83d\ude00"}])",
      R"([{"role":"user","content":"\x"}])",
      R"([{"role":"user","content":"open)",
      "[{\"role\":\"user\",\"content\":\"raw\ttab\"}]",
      "[{\"role\":\"user\",\"content\":\"bad \xff\"}]",
      "[{\"role\":\"user\",\"content\":\"\xc3\xa9\xf0\x9f\x98\x80\"}]",
      std::string("[{\"role\":\"user\",\"content\":\"nul\0\"}]", 33),
  };
  // Spellings of numbers, several of them for one value: 40, 40.0 and 4e1 are equal, yet a count
  // is written as 40 and a double as 40.0. 18446744073709551616 is one more than a count can hold.
  const std::vector<std::string> metrics = {"null",
                                            "0",
                                            "12",
                                            "012",
                                            "-1",
                                            "12.5",
                                            "12.0",
                                            "1e2",
                                            "18446744073709551615",
                                            "18446744073709551616",
                                            "40",
                                            "40.0",
                                            "4e1",
                                            "0.1",
                                            "1e+20",
                                            "1e20",
                                            "1.5e-07",
                                            "1.5E-7",
                                            "-0.0",
                                            "-0",
                                            "0.0",
                                            "1e400",
                                            "NaN",
                                            "\"1\""};
  std::vector<std::string> cases = stored;
  // The 24 spellings are paired with each other and every pair gives two texts, so 1152 cases are
  // added.
  for (const auto& a : metrics)
    for (const auto& b : metrics) {
      cases.push_back(R"([{"role":"assistant","content":"a","metrics":{"eval_count":)" + a +
                      R"(,"tokens_per_second":)" + b +
                      R"(,"time_to_first_token_ms":null,"total_ms":3}}])");
      // These fields are left out when absent, so a null here can be read but is never written,
      // and the text must not be recognised.
      cases.push_back(R"([{"role":"assistant","content":"a","metrics":{"eval_count":null,)"
                      R"("tokens_per_second":null,"time_to_first_token_ms":null,"total_ms":null,)"
                      R"("prompt_tokens":)" +
                      a + R"(,"cost":)" + b + "}}]");
    }
  std::size_t taken = 0;
  for (const auto& text : cases) {
    // A text that is turned down is not checked further. A wrong yes is what the loop catches,
    // because a taken text must read without error and dump to the same bytes.
    if (!types::is_written_messages_text(text)) continue;
    ++taken;
    auto read = types::read_messages_text(text);
    ASSERT_TRUE(read) << text << ": " << read.error();
    EXPECT_EQ(types::dump(types::messages_to_json(*read)), text);
  }
  // The table holds texts of both kinds.
  EXPECT_GT(taken, 0u);
  EXPECT_LT(taken, cases.size());
}
