// A tool call found in a model reply.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace agent::tools {

struct ToolCall {
  std::string name;
  nlohmann::ordered_json args = nlohmann::ordered_json::object(); // always an object
  bool operator==(const ToolCall&) const = default;
};

// {"name": ..., "args": {...}}. Reading requires a string `name`; `args` that
// is missing, null or not an object reads as an empty object.
void to_json(nlohmann::ordered_json& j, const ToolCall& call);
void from_json(const nlohmann::ordered_json& j, ToolCall& call);

} // namespace agent::tools
