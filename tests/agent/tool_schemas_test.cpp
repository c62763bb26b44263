// The built-in tool schemas and the two readers of tool calls in replies.
#include "agent/tool_schemas.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

using agent::tools::Json;
using agent::tools::ToolCall;

// Flattens a list of calls into one string, each as name, dumped arguments and a semicolon, so
// order, names and arguments are compared together. An empty list gives "", which is how the cases
// below say that no call was read.
std::string calls_text(const std::vector<ToolCall>& calls) {
  std::string out;
  for (const auto& call : calls)
    out += call.name + types::dump(call.args) + ";";
  return out;
}

// The order is part of the contract: the comparison is with a vector, so a schema added or moved
// in the catalogue fails here.
TEST(ToolSchemas, SevenBuiltinsInCatalogueOrderWithSortedKeys) {
  const auto schemas = agent::tools::all_schemas();
  std::vector<std::string> names;
  for (const Json& schema : schemas)
    names.push_back(schema["function"]["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"list_files", "read_file", "search", "write_file",
                                             "edit_file", "run_command", "generate_image"}));
  // The whole text is compared, so key order counts too: "description" comes before "name", and
  // "end_line" before "path", whatever order the schema was built in.
  EXPECT_EQ(
      types::dump(schemas[1]),
      R"({"function":{"description":"Read a text file from the project. Returns numbered lines.","name":"read_file","parameters":{"properties":{"end_line":{"description":"Last line to read. Optional.","type":"integer"},"path":{"description":"File path relative to the project root.","type":"string"},"start_line":{"description":"First line to read (1-based). Optional.","type":"integer"}},"required":["path"],"type":"object"}},"type":"function"})");
  // A tool with no required argument still carries the key, with an empty array rather than
  // nothing or null.
  EXPECT_EQ(schemas[0]["function"]["parameters"]["required"], Json::array());
  EXPECT_EQ(schemas[0]["function"]["parameters"]["properties"]["path"]["description"],
            R"(Directory relative to the project root. Use "." for the root.)");
  EXPECT_EQ(schemas[5]["function"]["description"],
            "Run a shell command (sh) with the project root as the working directory. 120 second "
            "timeout.");
  EXPECT_EQ(schemas[6]["function"]["parameters"]["required"], Json({"prompt", "path"}));
}

// Known is not the same as listed by all_schemas(): fetch_url and view_preview are known without
// being among the seven, while search_docs and use_skill have schemas of their own and are still
// unknown here. The match is exact, so a capital letter is enough to miss.
TEST(ToolSchemas, KnownNames) {
  for (const char* name : {"read_file", "generate_image", "fetch_url", "view_preview"})
    EXPECT_TRUE(agent::tools::is_known(name)) << name;
  for (const char* name : {"search_docs", "use_skill", "mcp__git__status", "", "Read_file"})
    EXPECT_FALSE(agent::tools::is_known(name)) << name;
}

// A string is parsed as JSON and an object is taken as it is. Whatever does not end up as an
// object becomes {}, so a caller can look up keys without checking the type first. Space around
// the object is accepted, but text after it spoils the whole: {"a":1} x gives {}, not {"a":1}.
TEST(ToolCalls, ArgumentsAreAlwaysAnObject) {
  struct Case {
    Json value;
    Json expected;
  } cases[] = {
      {R"({"a":1})", {{"a", 1}}},         {R"(  {"a":1}  )", {{"a", 1}}},
      {R"({"a":1} x)", Json::object()},   {"[1]", Json::object()},
      {"not json", Json::object()},       {{{"b", true}}, {{"b", true}}},
      {nullptr, Json::object()},          {5, Json::object()},
      {Json::array({1}), Json::object()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(agent::tools::parse_args(c.value), c.expected) << c.value.dump();
}

// An entry without a string name is dropped and reading goes on with the next, so one bad entry
// does not cost the others. Names are not checked against is_known(): mcp__x__y comes through.
// Arguments may be a JSON string, an object or absent, the last giving {}.
TEST(ToolCalls, NativeCallsOfAMessage) {
  const Json message = Json::parse(R"({"tool_calls":[
    {"id":"1","function":{"name":"read_file","arguments":"{\"path\":\"a.txt\"}"}},
    {"function":{"name":7,"arguments":{}}},
    {"function":{"arguments":{}}},
    "junk",
    {"function":{"name":"mcp__x__y","arguments":{"q":1}}},
    {"function":{"name":"search"}}
  ]})");
  EXPECT_EQ(calls_text(agent::tools::native_calls(message)),
            R"(read_file{"path":"a.txt"};mcp__x__y{"q":1};search{};)");
  // An object where the list belongs, a message without the key and a null message all count as no
  // calls.
  EXPECT_TRUE(agent::tools::native_calls(Json::parse(R"({"tool_calls":{}})")).empty());
  EXPECT_TRUE(agent::tools::native_calls(Json::parse(R"({"content":"hi"})")).empty());
  EXPECT_TRUE(agent::tools::native_calls(nullptr).empty());
}

// Unlike the native reader, this one takes only known names, so search_docs, use_skill and
// mcp__a__b in text give nothing. "parameters" stands in for "arguments" only when that key is
// absent: a null "arguments" still wins and gives {}. An object that is not valid JSON is passed
// over and the scan goes on behind it.
TEST(ToolCalls, CallsWrittenIntoText) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {R"(I will read it. {"name":"read_file","arguments":{"path":"a.txt"}})",
       R"(read_file{"path":"a.txt"};)"},
      {"```json\n{\"name\": \"read_file\", \"arguments\": {\"path\": \"a.txt\"}}\n```",
       R"(read_file{"path":"a.txt"};)"},
      {R"({"name":"search_docs","arguments":{}} {"name":"use_skill"} {"name":"mcp__a__b"})", ""},
      {R"({"name":"fetch_url","parameters":{"url":"u"}}{"name":"view_preview"})",
       R"(fetch_url{"url":"u"};view_preview{};)"},
      {R"({"name":"search","arguments":null,"parameters":{"pattern":"x"}})", "search{};"},
      {R"({"name":"search","arguments":"{\"pattern\":\"p\"}"})", R"(search{"pattern":"p"};)"},
      {R"({"name":"search","arguments":"[1]"})", "search{};"},
      {R"({"name":"write_file","arguments":{"content":"} { \" }"}})",
       R"(write_file{"content":"} { \" }"};)"},
      // A quote outside every object opens no string, so its brace counts.
      {R"(say "{" then {"name":"search","arguments":{}})", ""},
      {R"(} {"name":"search","arguments":{}})", "search{};"},
      {R"({"name":"search","arguments":{} )", ""},
      {R"({bad json} {"name":"list_files"})", "list_files{};"},
      {R"({"name":["read_file"]} {"tool":"read_file"})", ""},
  };
  // To trace the quoted brace case: the brace in "{" opens level one, the call's own brace level
  // two, and its end only returns to level one, so no object is ever complete. A stray closing
  // brace before a call does no such harm.
  for (const auto& c : cases)
    EXPECT_EQ(calls_text(agent::tools::text_tool_calls(c.text)), c.expected) << c.text;
}

// Arguments nested past the readers' limit read as no arguments, or no call
// in text, at any depth.
TEST(ToolCalls, ArgumentsNestedTooDeepReadAsNone) {
  // The call in text wraps the arguments in one more object, so it reaches the limit one level
  // earlier. Depth 127 makes 128 levels with the object around the arrays, which parse_args()
  // reads, but 129 inside a call, which is not read. Depth 126 makes 127 and 128, and both are
  // read.
  struct Case {
    std::size_t depth; // of the arrays inside {"a": ...}
    bool args_read, text_call_read;
  } cases[] = {{126, true, true}, {127, true, false}, {200'000, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    const std::string object =
        R"({"a":)" + std::string(c.depth, '[') + std::string(c.depth, ']') + "}";
    // The object is handed over as a JSON string, so it goes through the parser; the key "a" is
    // there only if the parse succeeded.
    EXPECT_EQ(agent::tools::parse_args(Json(object)).contains("a"), c.args_read);
    const auto calls =
        agent::tools::text_tool_calls(R"(x {"name":"search","arguments":)" + object + "}");
    EXPECT_EQ(calls.size(), c.text_call_read ? 1u : 0u);
  }
  // A zero byte behind the closing brace counts as trailing text and is not taken for the end of
  // the string.
  EXPECT_EQ(agent::tools::parse_args(Json(std::string("{\"a\":1}") + '\0')), Json::object());
}

// Every schema the agent can offer, written out; CORVANTHIS_REGENERATE=1
// rewrites the file.
TEST(ToolSchemas, GoldenFile) {
  types::Json all = types::Json::array();
  for (auto& schema : agent::tools::all_schemas())
    all.push_back(std::move(schema));
  all.push_back(agent::tools::search_docs_schema({"Notes", "Papers"}));
  all.push_back(agent::tools::view_preview_schema());
  all.push_back(agent::tools::fetch_url_schema());
  all.push_back(agent::tools::use_skill_schema());
  // Seven built-ins and the four schemas made by their own functions. Stopping here keeps a schema
  // that went missing from being written into the golden file.
  ASSERT_EQ(all.size(), 11u);
  const std::string text = all.dump(2) + "\n";
  const std::string path = std::string(CORVANTHIS_AGENT_GOLDEN) + "/tool_schemas.json";
  // Setting the variable is enough, whatever its value. The run then ends as skipped, not passed,
  // because nothing was compared.
  if (std::getenv("CORVANTHIS_REGENERATE")) {
    std::ofstream(path, std::ios::binary) << text;
    GTEST_SKIP() << "rewrote " << path;
  }
  std::ifstream in(path, std::ios::binary);
  // A golden file that cannot be opened reads as "", so the comparison below fails instead of
  // passing unnoticed.
  const std::string golden((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, golden);
  // With no collections the sentence keeps its frame and ends in "Collections: .", so an empty
  // list needs no special case from the caller.
  EXPECT_TRUE(
      agent::tools::search_docs_schema({})["function"]["description"].get<std::string>().ends_with(
          "cite them. Collections: ."));
}

} // namespace
