// The built-in agent's tool schemas and the readers that find tool calls in a
// model's reply: structured calls of an assistant message, and calls written
// into the reply text as JSON objects.
//
// Nothing here fails: malformed input yields fewer calls.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool_call.h"
#include "types/json.h"

namespace agent::tools {

using Json = types::Json;

// One parameter of a tool: its name, JSON type ("string", "integer") and description.
struct ParamSpec {
  std::string_view name;
  std::string_view type;
  std::string_view description;
};

// {"function": {"description", "name", "parameters": {"properties", "required",
// "type": "object"}}, "type": "function"}, every object's keys in ascending order.
Json tool(std::string_view name, std::string_view description, std::span<const ParamSpec> params,
          std::span<const std::string_view> required);

// The seven built-in tools in catalogue order, built anew on every call.
std::vector<Json> all_schemas();

// The tools offered under their own conditions: library search (its
// description names the collections), the page view, web fetch and skills.
Json search_docs_schema(const std::vector<std::string>& collections);
Json view_preview_schema();
Json fetch_url_schema();
Json use_skill_schema();

// The table's tools that reply text may call: the seven built-ins, `fetch_url`
// and `view_preview`.
bool is_known(std::string_view name);

// A call's arguments as an object: a string holding one JSON object is parsed,
// an object is copied, anything else gives an empty object.
Json parse_args(const Json& value);

// The calls of the message's `tool_calls` array, skipping elements without a
// string `function.name`.
std::vector<ToolCall> native_calls(const Json& message);

// Calls written as top-level JSON objects {"name", "arguments" | "parameters"}
// naming a known tool, in the order their objects end in the text.
std::vector<ToolCall> text_tool_calls(std::string_view text);

} // namespace agent::tools
