#include "ollama/records.h"

namespace types {
namespace {

template <class T> nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
}

} // namespace

void to_json(nlohmann::ordered_json& j, const OllamaStatus& v) {
  j = {{"connected", v.connected},
       {"version", or_null(v.version)},
       {"endpoint", v.endpoint},
       {"error", or_null(v.error)}};
}

void to_json(nlohmann::ordered_json& j, const ModelInfo& v) {
  j = {{"name", v.name},
       {"size", v.size},
       {"modified_at", v.modified_at},
       {"family", or_null(v.family)},
       {"parameter_size", or_null(v.parameter_size)},
       {"quantization", or_null(v.quantization)}};
}

void to_json(nlohmann::ordered_json& j, const ModelDetails& v) {
  j = {{"name", v.name},
       {"capabilities", v.capabilities},
       {"context_length", or_null(v.context_length)},
       {"license", or_null(v.license)}};
}

} // namespace types
