/*
 * Builds the JSON schemas offered to the model and turns a model's reply back into ToolCall
 * values. Schemas start from table entries and all take their shape from one builder; the library
 * search alone has its description filled in first. Replies are read either from the structured
 * call list or by scanning free text for JSON objects. Both readers pass arguments through the
 * same normaliser, so a ToolCall from here carries an object. Text calls must name a known tool,
 * while structured calls keep whatever name they carry.
 */
#include "agent/tool_schemas.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/tool_table.h"
#include "agent/tools.h"

namespace agent::tools {
namespace {

// The seven built-in tools, offered by access level and image model alone.
bool builtin(const Entry& entry) {
  return entry.offer == Offer::Always || entry.offer == Offer::Writable ||
         entry.offer == Offer::Images;
}

} // namespace

Json tool(std::string_view name, std::string_view description, std::span<const ParamSpec> params,
          std::span<const std::string_view> required) {
  // nlohmann::json keeps object members sorted by key.
  nlohmann::json properties = nlohmann::json::object();
  for (const ParamSpec& p : params)
    properties[std::string(p.name)] = {{"type", p.type}, {"description", p.description}};
  // Starts as an array so that a tool without required parameters gets [] here; a default-built
  // value would be null.
  nlohmann::json names = nlohmann::json::array();
  for (std::string_view r : required)
    names.push_back(r);
  nlohmann::json schema = {
      {"type", "function"},
      {"function",
       {{"name", name},
        {"description", description},
        {"parameters",
         {{"type", "object"}, {"properties", std::move(properties)}, {"required", names}}}}}};
  return Json(schema);
}

std::vector<Json> all_schemas() {
  std::vector<Json> schemas;
  for (const Entry& entry : table())
    if (builtin(entry)) schemas.push_back(schema(entry));
  return schemas;
}

// Image generation needs both flags: offered(false, true) gives just the three reading tools, and
// offered(true, false) adds the two file writers and the shell command.
std::vector<Json> offered(bool writable, bool images) {
  std::vector<Json> out;
  for (const Entry& entry : table()) {
    const bool wanted = entry.offer == Offer::Always ||
                        (entry.offer == Offer::Writable && writable) ||
                        (entry.offer == Offer::Images && writable && images);
    if (wanted) out.push_back(schema(entry));
  }
  return out;
}

Json search_docs_schema(const std::vector<std::string>& collections) {
  std::string names;
  // The separator goes before each name but the first, so {"a", "b"} becomes "a, b". No
  // collections leave the text empty.
  for (const auto& name : collections)
    names += (names.empty() ? "" : ", ") + name;
  const Entry& docs = entry(Tool::SearchDocs);
  // fmt::runtime is needed because the format string is read from the table at run time. The
  // description must hold no braces besides its "{}", since fmt would take them for another field
  // or throw.
  return tool(docs.name, fmt::format(fmt::runtime(docs.description), names), docs.params,
              docs.required);
}

Json view_preview_schema() {
  return schema(entry(Tool::ViewPreview));
}

Json fetch_url_schema() {
  return schema(entry(Tool::FetchUrl));
}

Json use_skill_schema() {
  return schema(entry(Tool::UseSkill));
}

// Being in the table is not enough: search_docs and use_skill are found but have `known` off, so
// they give false.
bool is_known(std::string_view name) {
  const Entry* entry = find(name);
  return entry && entry->known;
}

Json parse_args(const Json& value) {
  if (value.is_object()) return value;
  if (value.is_string()) {
    // Covers replies that carry the arguments as encoded text, such as "{\"path\": \"a\"}". Text
    // that does not parse, or parses to something like [1], falls through to the empty object.
    Json parsed = types::parse_or_discarded(value.get_ref<const std::string&>());
    if (!parsed.is_discarded() && parsed.is_object()) return parsed;
  }
  return Json::object();
}

std::vector<ToolCall> native_calls(const Json& message) {
  std::vector<ToolCall> calls;
  if (!message.is_object()) return calls;
  auto list = message.find("tool_calls");
  if (list == message.end() || !list->is_array()) return calls;
  for (const Json& element : *list) {
    if (!element.is_object()) continue;
    auto function = element.find("function");
    if (function == element.end() || !function->is_object()) continue;
    auto name = function->find("name");
    if (name == function->end() || !name->is_string()) continue;
    auto arguments = function->find("arguments");
    // A call without `arguments` is kept: the null passed in its place becomes an empty object.
    calls.push_back({.name = name->get<std::string>(),
                     .args = parse_args(arguments == function->end() ? Json() : *arguments)});
  }
  return calls;
}

std::vector<ToolCall> text_tool_calls(std::string_view text) {
  std::vector<ToolCall> calls;
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  std::size_t start = 0;
  // Follows brace depth and string state through the text and tries each outermost {...} as a
  // call. Braces within a JSON string do not count, so {"name": "search", "arguments": {"pattern":
  // "}"}} ends at its last brace. An object nested in another is not tried as a call of its own.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = depth > 0; // quotes outside every object are plain text
    } else if (c == '{') {
      if (depth == 0) start = i;
      ++depth;
    } else if (c == '}') {
      // A closing brace with nothing open is plain text; stepping on here keeps the unsigned depth
      // from wrapping.
      if (depth == 0) continue;
      if (depth > 1) {
        --depth;
        continue;
      }
      depth = 0;
      Json object = types::parse_or_discarded(text.substr(start, i + 1 - start));
      // Balanced braces in prose, such as {x}, fail to parse and are passed over, and the scan
      // goes on behind them.
      if (object.is_discarded() || !object.is_object()) continue;
      auto name = object.find("name");
      if (name == object.end() || !name->is_string()) continue;
      const std::string& tool_name = name->get_ref<const std::string&>();
      if (!is_known(tool_name)) continue;
      auto arguments = object.find("arguments");
      // `arguments` wins when an object has both keys.
      if (arguments == object.end()) arguments = object.find("parameters");
      calls.push_back(
          {.name = tool_name, .args = parse_args(arguments == object.end() ? Json() : *arguments)});
    }
  }
  return calls;
}

} // namespace agent::tools
