// A tool call found in a model reply.
#pragma once

#include <string>

#include "types/json.h"

namespace agent::tools {

struct ToolCall {
  std::string name = {};
  types::Json args = types::Json::object(); // always an object
  bool operator==(const ToolCall&) const = default;
};

// {"name": ..., "args": {...}}
types::Json to_json(const ToolCall& call);

} // namespace agent::tools

namespace types {
// Requires a string `name`; `args` may be left out (an empty object) but must
// otherwise be an object.
template <> std::expected<agent::tools::ToolCall, std::string> read(const Json& j);
} // namespace types
