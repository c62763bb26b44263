/*
 * Splits model references and looks up provider configurations read from a setting;
 * `find_provider` returns a pointer into the caller's list, valid only while that list lives
 * unchanged.
 */
#include "usage/providers.h"

#include "types/record.h"

namespace usage {

std::optional<Reference> split_reference(std::string_view model) {
  auto at = model.find("::");
  // `at + 2` must lie inside the text, so "a::" (size 3, at 1) gives none while "a::b" splits.
  if (at == std::string_view::npos || at == 0 || at + 2 >= model.size()) return std::nullopt;
  return Reference{.provider_id = model.substr(0, at), .model_name = model.substr(at + 2)};
}

std::optional<std::vector<types::ProviderConfig>>
read_providers(const std::optional<Json>& setting) {
  if (!setting) return std::nullopt;
  std::vector<types::ProviderConfig> list;
  if (!types::record::read_value(*setting, list)) return std::nullopt;
  return list;
}

const types::ProviderConfig* find_provider(const std::vector<types::ProviderConfig>& providers,
                                           std::string_view id) {
  for (const types::ProviderConfig& config : providers)
    if (config.id == id) return &config;
  return nullptr;
}

} // namespace usage
