// Records of the local model server: its status, installed models and a
// model's details. Written with every key present, null for a missing value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "types/json.h"

namespace types {

struct OllamaStatus {
  bool connected = false;
  std::optional<std::string> version = {};
  std::string endpoint = {};
  std::optional<std::string> error = {};
  bool operator==(const OllamaStatus&) const = default;
};

struct ModelInfo {
  std::string name = {};
  std::uint64_t size = 0;
  std::string modified_at = {};
  std::optional<std::string> family = {};
  std::optional<std::string> parameter_size = {};
  std::optional<std::string> quantization = {};
  bool operator==(const ModelInfo&) const = default;
};

struct ModelDetails {
  std::string name = {};
  std::vector<std::string> capabilities = {};
  std::optional<std::uint64_t> context_length = {};
  std::optional<std::string> license = {};
  bool operator==(const ModelDetails&) const = default;
};

Json to_json(const OllamaStatus& v);
Json to_json(const ModelInfo& v);
Json to_json(const ModelDetails& v);
template <> std::expected<OllamaStatus, std::string> read<OllamaStatus>(const Json& j);
template <> std::expected<ModelInfo, std::string> read<ModelInfo>(const Json& j);
template <> std::expected<ModelDetails, std::string> read<ModelDetails>(const Json& j);

} // namespace types
