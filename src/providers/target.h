// The cloud call target built from a provider configuration.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "llm/target.h"
#include "providers/config.h"

namespace providers {

// "X-Title" for OpenRouter, "anthropic-version" for Anthropic's API domain
// and its subdomains, then the configured extra headers (each replacing any
// earlier header of the same name, ASCII case ignored). Never fails.
llm::OpenAiTarget target_from(const types::ProviderConfig& config, std::optional<std::string> key,
                              std::string_view model);

} // namespace providers
