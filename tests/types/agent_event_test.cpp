/*
 * Fixes the JSON form of agent events, a variant in which each kind is written under its own
 * "type" tag. One sample of every kind, in variant order, goes through writing and reading, and
 * tables of literal texts then cover the written form, the looser input the reader accepts and the
 * errors it returns. An event may also be read from an array that starts with the tag and
 * continues with that kind's fields in written order. The variant's index, the tag and the field
 * order therefore have to stay in step.
 */
#include "types/agent_event.h"

#include <gtest/gtest.h>

namespace {

using types::AgentEvent;
using types::Json;

// Must hold one event per kind in the variant's own order, because the round-trip test compares
// positions. The values include quotes, a newline, a non-ASCII letter, empty text, both an object
// and an array as args, and the largest u32.
std::vector<AgentEvent> every_kind() {
  return {
      AgentEvent::Status{"running"},
      AgentEvent::Thinking{"hmm \"quoted\"\n"},
      AgentEvent::AssistantText{"Done. \u00e9"},
      AgentEvent::ToolCall{"c1", "read_file", Json{{"path", "a.txt"}, {"n", 1}}, "read a.txt"},
      AgentEvent::ToolResult{"c1", true, "ok", "line1\nline2"},
      AgentEvent::ApprovalRequest{"a1", "bash", Json::array({"ls", "-l"}), "ls -l"},
      AgentEvent::ApprovalResolved{"a1", false},
      AgentEvent::FileChanged{"src/x.cpp", "modified"},
      AgentEvent::Note{""},
      AgentEvent::Context{
          {{"system", "prompt", "", 120}, {"file", "a.txt", "lines 1-9", 40}}, 160, 8192, "fits"},
      AgentEvent::Error{"Something failed."},
      AgentEvent::Done{"All done", 4294967295u},
  };
}

TEST(AgentEvent, EveryKindRoundTrips) {
  const auto events = every_kind();
  // Adding a kind to the variant without a sample here fails at this line.
  ASSERT_EQ(events.size(), std::variant_size_v<types::agent_event::Variant>);
  for (std::size_t i = 0; i < events.size(); ++i) {
    ASSERT_EQ(events[i].index(), i);
    const std::string text = types::write(events[i]);
    // The tag must be the first key written, although the reader accepts it anywhere.
    EXPECT_TRUE(text.starts_with(R"({"type":")" + std::string(types::tag(events[i])) + "\""))
        << text;
    auto back = types::read_text<AgentEvent>(text);
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(*back, events[i]) << text;
  }
}

TEST(AgentEvent, WrittenForms) {
  struct Case {
    AgentEvent event;
    const char* text;
  };
  // Unset and empty stay distinct: an unset window is written as null, an empty note as "" and an
  // empty item list as []. Args of JSON null keep their key too.
  const Case cases[] = {
      {AgentEvent::Status{"running"}, R"({"type":"status","state":"running"})"},
      {AgentEvent::Context{{}, 0, std::nullopt, ""},
       R"({"type":"context","items":[],"total":0,"window":null,"note":""})"},
      {AgentEvent::Context{{{"k", "n", "d", 3}}, 3, 100, "x"},
       R"({"type":"context","items":[{"kind":"k","name":"n","detail":"d","tokens":3}],)"
       R"("total":3,"window":100,"note":"x"})"},
      {AgentEvent::ToolCall{"c", "t", nullptr, "s"},
       R"({"type":"tool_call","call_id":"c","name":"t","args":null,"summary":"s"})"},
      {AgentEvent::ToolResult{"c", false, "", ""},
       R"({"type":"tool_result","call_id":"c","ok":false,"summary":"","output":""})"},
      {AgentEvent::Done{"s", 3}, R"({"type":"done","summary":"s","steps":3})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(types::write(c.event), c.text);
    // The same text is read back, so a mistake made alike in writer and reader cannot hide behind
    // a round trip.
    auto back = types::read_text<AgentEvent>(c.text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.event);
  }
}

TEST(AgentEvent, ArgsOfEveryJsonTypeRoundTrip) {
  // Written without spaces, just as the writer prints them, so each can be found unchanged in the
  // output. Args may be any JSON value, not just an object.
  for (const char* args : {"null", R"("x")", "1.5", "-3", R"([1,"a",{}])", R"({"b":{"c":[]}})"}) {
    AgentEvent event = AgentEvent::ApprovalRequest{"a", "t", *types::parse_strict(args), "p"};
    const std::string text = types::write(event);
    EXPECT_NE(text.find(std::string("\"args\":") + args), std::string::npos) << text;
    auto back = types::read_text<AgentEvent>(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, event);
  }
}

TEST(AgentEvent, ReaderTolerance) {
  struct Case {
    const char* text;
    AgentEvent expected;
  };
  // The tag may follow other keys, unknown keys are skipped in the event and in its items, and a
  // missing window means the same as null. Arrays work at both levels: ["k","n","d",7] is one item
  // with 7 tokens, and ["status","running"] is a whole event.
  const Case cases[] = {
      {R"({"state":"running","type":"status"})", AgentEvent::Status{"running"}},
      {R"({"type":"note","text":"x","at":"2024-01-01T00:00:00Z","seq":4})", AgentEvent::Note{"x"}},
      {R"({"type":"context","items":[],"total":5,"note":""})",
       AgentEvent::Context{{}, 5, std::nullopt, ""}},
      {R"({"type":"context","items":[["k","n","d",7]],"total":7,"window":null,"note":""})",
       AgentEvent::Context{{{"k", "n", "d", 7}}, 7, std::nullopt, ""}},
      {R"({"type":"context","items":[{"tokens":1,"detail":"","name":"n","kind":"k","x":0}],)"
       R"("total":1,"note":""})",
       AgentEvent::Context{{{"k", "n", "", 1}}, 1, std::nullopt, ""}},
      {R"(["status","running"])", AgentEvent::Status{"running"}},
      {R"(["context",[],0,null,"n"])", AgentEvent::Context{{}, 0, std::nullopt, "n"}},
      {R"(["tool_result","c",true,"s","o"])", AgentEvent::ToolResult{"c", true, "s", "o"}},
  };
  for (const auto& c : cases) {
    auto event = types::read_text<AgentEvent>(c.text);
    ASSERT_TRUE(event) << c.text << ": " << event.error();
    EXPECT_EQ(*event, c.expected) << c.text;
  }
}

TEST(AgentEvent, Rejections) {
  struct Case {
    const char* text;
    // Only has to occur somewhere within the message.
    const char* error;
  };
  // The tag must be a known name, given once and as a string; the object form that harness names
  // allow is refused here. Steps must fit a u32, so both 4294967296 and the largest u64 fail,
  // while tokens are u64 and fail on -1. Array lengths count the tag: a context needs five
  // elements, so its null window cannot be dropped as in an object, and a status takes at most
  // two.
  const Case cases[] = {
      {R"({"type":"Status","state":"running"})",
       "unknown variant `Status`, expected one of `status`, `thinking`, `assistant_text`, "
       "`tool_call`, `tool_result`, `approval_request`, `approval_resolved`, `file_changed`, "
       "`note`, `context`, `error`, `done`"},
      {R"({"type":"status","type":"status","state":"running"})", "duplicate field `type`"},
      {R"({"type":"status","state":"a","state":"b"})", "duplicate field `state`"},
      {R"({"state":"running"})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"({"type":1,"state":"running"})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":{"status":null},"state":"running"})",
       "invalid type: map, expected variant identifier"},
      {R"({"type":"tool_result","call_id":"c","summary":"","output":""})", "missing field `ok`"},
      {R"({"type":"tool_result","call_id":"c","ok":1,"summary":"","output":""})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"done","summary":"s","steps":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"context","items":[{"kind":"k","name":"n","detail":"","tokens":-1}],)"
       R"("total":0,"note":""})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"context","items":[{"kind":"k","name":"n","detail":""}],"total":0,"note":""})",
       "missing field `tokens`"},
      {R"({"type":"context","items":[{"kind":"k","kind":"k","name":"n","detail":"","tokens":0}],)"
       R"("total":0,"note":""})",
       "duplicate field `kind`"},
      {R"({"type":"context","items":{},"total":0,"note":""})",
       "invalid type: map, expected a sequence"},
      {R"({"type":"status","state":null})", "invalid type: null, expected a string"},
      {R"(["done","s",18446744073709551615])",
       "invalid value: integer `18446744073709551615`, expected u32"},
      {R"(["context",[],0,"n"])",
       "invalid length 4, expected struct AgentEvent with at least 5 elements"},
      {R"(["status","running","x"])",
       "invalid length 3, expected struct AgentEvent with at most 2 elements"},
      {R"("status")",
       "invalid type: string \"status\", expected internally tagged enum AgentEvent"},
      {R"({"type":"status","state":"running"} x)", "parse error"},
  };
  for (const auto& c : cases) {
    auto event = types::read_text<AgentEvent>(c.text);
    // Stops before error() is called on a result that holds an event.
    ASSERT_FALSE(event) << c.text;
    EXPECT_NE(event.error().find(c.error), std::string::npos) << c.text << ": " << event.error();
  }
}

TEST(AgentEvent, IsAVariant) {
  AgentEvent event = AgentEvent::Done{"s", 2};
  EXPECT_EQ(types::tag(event), "done");
  // The standard access functions work on the event itself, while visiting goes through variant().
  ASSERT_NE(std::get_if<AgentEvent::Done>(&event), nullptr);
  EXPECT_EQ(std::visit([](const auto& kind) { return sizeof(kind) > 0; }, event.variant()), true);
  AgentEvent copy = event;
  // Changes only the copy: steps is 3 there and still 2 in the original, so the two must compare
  // unequal.
  std::get<AgentEvent::Done>(copy).steps = 3;
  EXPECT_NE(copy, event);
}

} // namespace
