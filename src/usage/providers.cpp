#include "usage/providers.h"

namespace usage {

std::optional<Reference> split_reference(std::string_view model) {
  auto at = model.find("::");
  if (at == std::string_view::npos || at == 0 || at + 2 >= model.size()) return std::nullopt;
  return Reference{.provider_id = model.substr(0, at), .model_name = model.substr(at + 2)};
}

std::optional<std::vector<ProviderEntry>> read_providers(const std::optional<Json>& setting) {
  if (!setting || !setting->is_array()) return std::nullopt;
  std::vector<ProviderEntry> providers;
  for (const Json& element : *setting) {
    if (!element.is_object()) return std::nullopt;
    ProviderEntry entry;
    for (auto [key, out] :
         {std::pair{"id", &entry.id}, {"name", &entry.name}, {"base_url", &entry.base_url}}) {
      auto member = element.find(key);
      if (member == element.end() || !member->is_string()) return std::nullopt;
      *out = member->get<std::string>();
    }
    providers.push_back(std::move(entry));
  }
  return providers;
}

const ProviderEntry* find_provider(const std::vector<ProviderEntry>& providers,
                                   std::string_view id) {
  for (const ProviderEntry& entry : providers)
    if (entry.id == id) return &entry;
  return nullptr;
}

} // namespace usage
