// The target of a model call: the local model server or a cloud provider.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace llm {

// One OpenAI-compatible provider endpoint and the model asked of it.
struct OpenAiTarget {
  std::string name;     // display name used in every message about the call
  std::string base_url; // as configured; may end in "/"
  std::vector<std::pair<std::string, std::string>> headers; // sent in order
  std::string model;                                        // empty for a model-list request
  std::optional<std::string> key;
};

// The local model server at `endpoint` (no trailing slash); the caller keeps
// the model reference as the model name.
struct Ollama {
  std::string endpoint;
};

struct OpenAi {
  OpenAiTarget target;
};

using Backend = std::variant<Ollama, OpenAi>;

} // namespace llm
