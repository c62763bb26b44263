// What pricing reads of model references and of the "providers" setting.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/config.h"
#include "usage/pricing.h"

namespace usage {

inline constexpr std::string_view kProvidersKey = "providers";

struct Reference {
  std::string_view provider_id;
  std::string_view model_name;
};

// "provider::model" split at the first "::"; none when there is no "::" or
// either side is empty (a model of the local model server).
std::optional<Reference> split_reference(std::string_view model);

// The configured providers; none when the setting is absent or is not a list
// of provider configurations.
std::optional<std::vector<types::ProviderConfig>>
read_providers(const std::optional<Json>& setting);

// The first configuration with this id.
const types::ProviderConfig* find_provider(const std::vector<types::ProviderConfig>& providers,
                                           std::string_view id);

} // namespace usage
