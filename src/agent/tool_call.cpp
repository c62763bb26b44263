/*
 * Converts a ToolCall to and from JSON through one shared field list, so the keys it writes and
 * the keys it reads stay the same.
 */
#include "agent/tool_call.h"

#include "types/record.h"

namespace agent::tools {
namespace {

constexpr auto kFields = std::tuple{
    types::record::required("name", &ToolCall::name),
    types::record::with_default("args", &ToolCall::args),
};

} // namespace

types::Json to_json(const ToolCall& call) {
  return types::record::write(call, kFields);
}

} // namespace agent::tools

namespace types {

template <> std::expected<agent::tools::ToolCall, std::string> read(const Json& j) {
  auto call = record::read<agent::tools::ToolCall>(j, {.name = "ToolCall", .positional_min = 1},
                                                   agent::tools::kFields);
  // The field list does not tie `args` to a JSON type, so a value such as [1] is turned down here.
  // A failed read skips the test and keeps its own error.
  if (call && !call->args.is_object())
    return std::unexpected(record::invalid_type(call->args, "a map"));
  return call;
}

} // namespace types
