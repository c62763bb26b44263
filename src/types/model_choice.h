// Rows of the merged model list and the answer of a provider test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "types/json.h"

namespace types {

// One row of the merged model list: a local model or one provider's model.
// Written with all twelve keys, null standing for absent.
struct ModelChoice {
  std::string id;
  std::string label;
  std::string source; // "cloud" or "local"
  std::optional<std::string> provider_id;
  std::optional<std::string> provider_name;
  std::optional<bool> tools_hint;
  std::optional<std::uint64_t> context_length;
  std::optional<double> price_in;
  std::optional<double> price_out;
  std::optional<bool> price_free; // true or absent, never false
  std::optional<bool> output_text;
  std::string display_name; // the listing's name, else the model id
};

Json to_json(const ModelChoice& row);

struct ProviderTest {
  bool ok = false;
  std::uint32_t model_count = 0;
  std::uint64_t latency_ms = 0;
  std::optional<std::string> error;
};

Json to_json(const ProviderTest& test);

} // namespace types
