/*
 * Fixes the JSON form of agent settings and session summaries in both directions: the exact text
 * written, the inputs the reader accepts and the errors it gives. Two builders supply fully filled
 * values, which the tests write, compare with literal text and read back. Because whole strings
 * are compared, key order and the choice between leaving a key out and writing null are part of
 * what is checked. The reader takes an object with keys in any order or an array whose elements
 * follow the written order, so moving a field changes both forms.
 */
#include "types/agent_config.h"

#include <functional>

#include <gtest/gtest.h>

namespace {

using types::Access;
using types::AgentConfig;
using types::AgentSessionSummary;
using types::Harness;

// Holds just the four fields that have no default; leaving one out is an error.
constexpr const char* kMinimalConfig =
    R"({"project_path":"/p","model":"m","objective":"do it","access":"ask"})";

// Sets all 17 fields, including the optional ones that are not written while unset, so the text
// made from it shows every key.
AgentConfig full_config() {
  AgentConfig c;
  c.project_path = "/home/u/proj";
  c.model = "openrouter::x/y";
  c.objective = "Fix the bug";
  c.access = Access::Auto;
  c.think = true;
  // The largest u32. One more, 4294967296, is refused in the rejection cases.
  c.max_steps = 4294967295u;
  c.image_model = "img";
  c.library = types::AgentLibrary{{"c1", "c2"}};
  c.harness = Harness::Antigravity;
  c.skills = {"s1"};
  c.claude_setup = true;
  c.mcp = true;
  c.own_branch = true;
  c.access_before_switch = Access::Ask;
  c.auto_free = true;
  c.auto_mode = "free";
  c.web = true;
  return c;
}

// Filled by position, so the values must stay in member order: 3 is the steps and 12 the tool
// calls, "r0" is resumed_from and "r2" resumed_into.
AgentSessionSummary full_summary() {
  return {
      "r1",   "obj",          "m",  "/p", Access::ReadOnly, "done", 3, 12, "2024-05-01T10:00:00Z",
      "edit", Harness::Codex, "r0", "r2", "verified"};
}

TEST(AgentConfig, MinimalReadsWithDefaultsAndWritesThemInFull) {
  auto config = types::read_text<AgentConfig>(kMinimalConfig);
  ASSERT_TRUE(config) << config.error();
  AgentConfig expected;
  expected.project_path = "/p";
  expected.model = "m";
  expected.objective = "do it";
  expected.access = Access::Ask;
  EXPECT_EQ(*config, expected);
  EXPECT_EQ(config->max_steps, 40u);
  EXPECT_EQ(config->harness, Harness::Vessric);
  // Plain fields are written even at their defaults. The unset image_model, library,
  // access_before_switch and auto_mode, and a false auto_free, leave no key at all.
  EXPECT_EQ(types::write(*config),
            R"({"project_path":"/p","model":"m","objective":"do it","access":"ask","think":false,)"
            R"("max_steps":40,"harness":"vessric","skills":[],"claude_setup":false,"mcp":false,)"
            R"("own_branch":false,"web":false})");
}

// This order is also the order of elements in the array form: library is the eighth key here and
// the eighth element there.
TEST(AgentConfig, FullWrittenInTableOrder) {
  EXPECT_EQ(types::write(full_config()),
            R"({"project_path":"/home/u/proj","model":"openrouter::x/y","objective":"Fix the bug",)"
            R"("access":"auto","think":true,"max_steps":4294967295,"image_model":"img",)"
            R"("library":{"collections":["c1","c2"]},"harness":"antigravity","skills":["s1"],)"
            R"("claude_setup":true,"mcp":true,"own_branch":true,"access_before_switch":"ask",)"
            R"("auto_free":true,"auto_mode":"free","web":true})");
}

TEST(AgentConfig, AutoFreePlacement) {
  AgentConfig c = *types::read_text<AgentConfig>(kMinimalConfig);
  c.auto_free = true;
  // Searching for a run of neighbouring keys checks both that the key is present and where it
  // stands.
  EXPECT_NE(types::write(c).find(R"("own_branch":false,"auto_free":true,"web":false})"),
            std::string::npos);
  c.auto_mode = "local";
  EXPECT_NE(types::write(c).find(R"("own_branch":false,"auto_free":true,"auto_mode":"local",)"),
            std::string::npos);
  c.access_before_switch = Access::ReadOnly;
  EXPECT_NE(types::write(c).find(R"("access_before_switch":"read_only","auto_free":true,)"),
            std::string::npos);
  // A false auto_free drops its key again, even while auto_mode is still set.
  c.auto_free = false;
  EXPECT_EQ(types::write(c).find("auto_free"), std::string::npos);
}

TEST(AgentConfig, RoundTrips) {
  AgentConfig partial = *types::read_text<AgentConfig>(kMinimalConfig);
  // A library that is set but empty must stay distinct from no library: it is written as an empty
  // collections list and has to come back as set.
  partial.library = types::AgentLibrary{};
  for (const AgentConfig& c : {full_config(), partial}) {
    auto back = types::read_text<AgentConfig>(types::write(c));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c);
  }
}

TEST(AgentConfig, ReaderTolerance) {
  // Each input matters for different fields, so a case carries its own check instead of a whole
  // expected config.
  struct Case {
    const char* text;
    std::function<void(const AgentConfig&)> check;
  };
  const Case cases[] = {
      {R"({"library":null,"image_model":null,"access_before_switch":null,"auto_mode":null,)"
       R"("access":"read_only","objective":"o","model":"","project_path":"/p","x":{"y":1}})",
       [](const AgentConfig& c) {
         // Null reads as unset for these optional fields. The same input has its keys out of
         // order, an unknown key "x" and an empty model, and none of these is an error.
         EXPECT_FALSE(c.library);
         EXPECT_FALSE(c.image_model);
         EXPECT_FALSE(c.access_before_switch);
         EXPECT_FALSE(c.auto_mode);
         EXPECT_EQ(c.access, Access::ReadOnly);
       }},
      {R"({"project_path":"/p","model":"m","objective":"o","access":{"auto":null},)"
       R"("library":{"other":1}})",
       [](const AgentConfig& c) {
         // A name may also be given as an object with that single key and a null value.
         EXPECT_EQ(c.access, Access::Auto);
         // Stops the check here if the library is unset, since the next line dereferences it. An
         // object without collections gives an empty list, which is then written out.
         ASSERT_TRUE(c.library);
         EXPECT_TRUE(c.library->collections.empty());
         EXPECT_NE(types::write(c).find(R"("library":{"collections":[]})"), std::string::npos);
       }},
      {R"(["/p","m","o","ask"])", [](const AgentConfig& c) { EXPECT_EQ(c.max_steps, 40u); }},
      {R"(["/p","m","o","ask",true,7,null,{"collections":["a"]},"grok"])",
       [](const AgentConfig& c) {
         // Elements are matched by position and a missing tail takes defaults: nine elements reach
         // as far as harness, so skills, the tenth, stays empty.
         EXPECT_TRUE(c.think);
         EXPECT_EQ(c.max_steps, 7u);
         EXPECT_EQ(c.library->collections, std::vector<std::string>{"a"});
         EXPECT_EQ(c.harness, Harness::Grok);
         EXPECT_TRUE(c.skills.empty());
       }},
      {R"(["/p","m","o","ask",false,40,"i",null,"codex",["s"],true,true,true,"auto",true,"free",true])",
       [](const AgentConfig& c) {
         // All 17 elements are given here. The null in eighth place stands for an unset library
         // and keeps the later positions aligned.
         EXPECT_EQ(c.image_model, "i");
         EXPECT_EQ(c.access_before_switch, Access::Auto);
         EXPECT_TRUE(c.auto_free);
         EXPECT_TRUE(c.web);
       }},
  };
  for (const auto& c : cases) {
    auto config = types::read_text<AgentConfig>(c.text);
    ASSERT_TRUE(config) << c.text << ": " << config.error();
    c.check(*config);
  }
}

TEST(AgentConfig, Rejections) {
  // Left without its closing brace so that each case can add fields. Closed as it stands, it lacks
  // access.
  const std::string head = R"({"project_path":"/p","model":"m","objective":"o")";
  struct Case {
    std::string text;
    // Looked for inside the message, so the reader may add other text around it.
    const char* error;
  };
  // Numbers must be whole and fit a u32: 4294967296, -1 and 25.5 are refused, not clamped or
  // rounded. A field with a plain default may be left out but not set to null. The library value
  // [1] is read as the array form of the struct, so the 1 stands where the collections list
  // belongs. For arrays the limits are 4 and 17 elements, tried here with 3 and 18.
  const Case cases[] = {
      {head + "}", "missing field `access`"},
      {R"({"model":"m","objective":"o","access":"ask"})", "missing field `project_path`"},
      {head + R"(,"access":"ask","max_steps":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {head + R"(,"access":"ask","max_steps":-1})", "invalid value: integer `-1`, expected u32"},
      {head + R"(,"access":"ask","max_steps":25.5})",
       "invalid type: floating point `25.5`, expected u32"},
      {head + R"(,"access":"ask","skills":null})", "invalid type: null, expected a sequence"},
      {head + R"(,"access":"ask","think":null})", "invalid type: null, expected a boolean"},
      {head + R"(,"access":"ask","harness":null})", "invalid type: null, expected enum Harness"},
      {head + R"(,"access":"ask","skills":[1]})", "invalid type: integer `1`, expected a string"},
      {head + R"(,"access":"ask","library":[1]})",
       "invalid type: integer `1`, expected a sequence"},
      {head + R"(,"access":"ask","library":"c"})",
       "invalid type: string \"c\", expected struct AgentLibrary"},
      {head + R"(,"access":"ask","access":"auto"})", "duplicate field `access`"},
      {head + R"(,"access":"ask"} {})", "parse error"},
      {R"(["/p","m","o"])", "invalid length 3, expected struct AgentConfig with at least 4"},
      {R"(["/p","m","o","ask",false,40,null,null,"vessric",[],false,false,false,null,false,null,false,1])",
       "invalid length 18, expected struct AgentConfig with at most 17 elements"},
      {R"(7)", "invalid type: integer `7`, expected struct AgentConfig"},
  };
  for (const auto& c : cases) {
    auto config = types::read_text<AgentConfig>(c.text);
    ASSERT_FALSE(config) << c.text;
    EXPECT_NE(config.error().find(c.error), std::string::npos) << c.text << ": " << config.error();
  }
}

TEST(AccessAndHarness, Names) {
  // Each name must agree in three directions: as plain text, as written JSON and when read back.
  const std::pair<Access, const char*> access[] = {
      {Access::ReadOnly, "read_only"}, {Access::Ask, "ask"}, {Access::Auto, "auto"}};
  for (auto [value, name] : access) {
    EXPECT_EQ(types::to_string(value), name);
    EXPECT_EQ(types::write(value), std::string("\"") + name + "\"");
    EXPECT_EQ(types::read<Access>(types::Json(name)), value);
  }
  const std::pair<Harness, const char*> harness[] = {
      {Harness::Vessric, "vessric"}, {Harness::Claude, "claude"},
      {Harness::Codex, "codex"},     {Harness::Gemini, "gemini"},
      {Harness::Cursor, "cursor"},   {Harness::OpenCode, "opencode"},
      {Harness::Grok, "grok"},       {Harness::Antigravity, "antigravity"}};
  for (auto [value, name] : harness) {
    EXPECT_EQ(types::to_string(value), name);
    // Harness names are read both as a plain string and as an object with one key and a null
    // value.
    EXPECT_EQ(types::read_text<Harness>(std::string("\"") + name + "\""), value);
    EXPECT_EQ(types::read_text<Harness>(std::string("{\"") + name + "\":null}"), value);
  }
}

// Names match exactly: a different letter case, or a hyphen in place of an underscore, is refused.
// The object form needs exactly one known key, and its value must be null.
TEST(AccessAndHarness, RejectsNearMisses) {
  for (const char* text :
       {R"("Ask")", R"("ASK")", R"("Read_only")", R"("READ_ONLY")", R"("read-only")", "1", "true",
        "null", R"({"ask":1})", R"({"Ask":null})", R"({"ask":null,"auto":null})", R"(["ask"])"})
    EXPECT_FALSE(types::read_text<Access>(text)) << text;
  for (const char* text : {R"("Claude")", R"("CODEX")", R"("open-code")", R"("open_code")", "0"})
    EXPECT_FALSE(types::read_text<Harness>(text)) << text;
  // The message lists the accepted names, so adding or renaming one changes this text.
  EXPECT_EQ(types::read_text<Access>(R"("Ask")").error(),
            "unknown variant `Ask`, expected one of `read_only`, `ask`, `auto`");
}

// Unlike the config, a summary writes an unset optional field as null and leaves out no key, as
// the default-built one shows.
TEST(AgentSessionSummary, WrittenWithEveryKey) {
  EXPECT_EQ(types::write(full_summary()),
            R"({"id":"r1","objective":"obj","model":"m","project_path":"/p","access":"read_only",)"
            R"("state":"done","steps":3,"tool_calls":12,"started_at":"2024-05-01T10:00:00Z",)"
            R"("last_action":"edit","harness":"codex","resumed_from":"r0","resumed_into":"r2",)"
            R"("stage":"verified"})");
  AgentSessionSummary bare;
  EXPECT_EQ(types::write(bare),
            R"({"id":"","objective":"","model":"","project_path":"","access":"ask","state":"",)"
            R"("steps":0,"tool_calls":0,"started_at":"","last_action":null,"harness":"vessric",)"
            R"("resumed_from":null,"resumed_into":null,"stage":""})");
}

TEST(AgentSessionSummary, RoundTripsAndDefaults) {
  for (const auto& s : {full_summary(), AgentSessionSummary{}}) {
    auto back = types::read_text<AgentSessionSummary>(types::write(s));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, s);
  }
  // A record without last_action, harness, the two resumed fields and stage still reads, with
  // those five at their defaults. Its keys are in reverse order and one is unknown. Writing it
  // again gives the full form.
  auto old = types::read_text<AgentSessionSummary>(
      R"({"extra":1,"started_at":"t","tool_calls":1,"steps":2,"state":"running","access":"auto",)"
      R"("project_path":"/p","model":"m","objective":"o","id":"r"})");
  ASSERT_TRUE(old) << old.error();
  EXPECT_EQ(old->stage, "");
  EXPECT_EQ(old->harness, Harness::Vessric);
  EXPECT_FALSE(old->last_action);
  EXPECT_EQ(types::write(*old),
            R"({"id":"r","objective":"o","model":"m","project_path":"/p","access":"auto",)"
            R"("state":"running","steps":2,"tool_calls":1,"started_at":"t","last_action":null,)"
            R"("harness":"vessric","resumed_from":null,"resumed_into":null,"stage":""})");

  // In an array last_action must be present, even as null, though an object may leave it out. Ten
  // elements are therefore the least accepted; the nine below are refused.
  auto positional =
      types::read_text<AgentSessionSummary>(R"(["r","o","m","/p","ask","done",1,2,"t",null])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->steps, 1u);
  EXPECT_EQ(positional->harness, Harness::Vessric);
}

TEST(AgentSessionSummary, Rejections) {
  // In order: a repeated id, a missing id, a negative count, a null stage, an array one element
  // short and an array one element past the 14 fields.
  for (const char* text :
       {R"({"id":"r","id":"s","objective":"o","model":"m","project_path":"/p","access":"ask",)"
        R"("state":"s","steps":0,"tool_calls":0,"started_at":"t"})",
        R"({"objective":"o","model":"m","project_path":"/p","access":"ask","state":"s",)"
        R"("steps":0,"tool_calls":0,"started_at":"t"})",
        R"({"id":"r","objective":"o","model":"m","project_path":"/p","access":"ask","state":"s",)"
        R"("steps":0,"tool_calls":-1,"started_at":"t"})",
        R"({"id":"r","objective":"o","model":"m","project_path":"/p","access":"ask","state":"s",)"
        R"("steps":0,"tool_calls":0,"started_at":"t","stage":null})",
        R"(["r","o","m","/p","ask","done",1,2,"t"])",
        R"(["r","o","m","/p","ask","done",1,2,"t",null,"vessric",null,null,"",0])"})
    EXPECT_FALSE(types::read_text<AgentSessionSummary>(text)) << text;
}

} // namespace
