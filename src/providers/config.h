// The configuration of one cloud provider (or local image server).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "types/json.h"

namespace types {

struct ProviderConfig {
  std::string id = {};
  std::string name = {};
  std::string preset = {};
  std::string base_url = {};
  bool enabled = false;
  std::optional<std::map<std::string, std::string>> extra_headers = {}; // names in byte order
  std::optional<std::vector<std::string>> manual_models = {};
  bool operator==(const ProviderConfig&) const = default;
};

// Keys id, name, preset, base_url, enabled, then extra_headers and
// manual_models only when present.
Json to_json(const ProviderConfig& config);
// An object, or the positional array of the seven values (the last two optional).
template <> std::expected<ProviderConfig, std::string> read<ProviderConfig>(const Json& j);

} // namespace types
