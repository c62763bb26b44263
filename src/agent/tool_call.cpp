#include "agent/tool_call.h"

namespace agent::tools {

void to_json(nlohmann::ordered_json& j, const ToolCall& call) {
  j = nlohmann::ordered_json{{"name", call.name}, {"args", call.args}};
}

void from_json(const nlohmann::ordered_json& j, ToolCall& call) {
  call.name = j.at("name").get<std::string>();
  auto args = j.find("args");
  call.args = args != j.end() && args->is_object() ? *args : nlohmann::ordered_json::object();
}

} // namespace agent::tools
