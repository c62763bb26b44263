/*
 * Builds the call target for one provider: it copies name and address, takes over the key, then
 * adds default headers first and configured ones last, so the configured ones win.
 */
#include "providers/target.h"

#include <algorithm>

#include "net/url.h"
#include "text/text.h"

namespace providers {
namespace {

constexpr std::string_view kAnthropicDomain = "anthropic.com";

} // namespace

llm::OpenAiTarget target_from(const types::ProviderConfig& config, std::optional<std::string> key,
                              std::string_view model) {
  llm::OpenAiTarget target{.name = config.name,
                           .base_url = config.base_url,
                           .headers = {},
                           .model = std::string(model),
                           .key = std::move(key)};
  auto& headers = target.headers;
  if (config.preset == "openrouter") headers.emplace_back("X-Title", "Corvanthis Velmor Vodadaz");
  if (net::host_within(config.base_url, kAnthropicDomain))
    headers.emplace_back("anthropic-version", "2023-06-01");
  if (config.extra_headers) {
    for (const auto& [name, value] : *config.extra_headers) { // ascending byte order
      // Erasing before adding leaves one header per name: a configured "x-title" replaces the
      // default "X-Title" instead of being sent next to it.
      std::erase_if(headers, [&](const auto& header) {
        return text::ascii_equal_ignoring_case(header.first, name);
      });
      headers.emplace_back(name, value);
    }
  }
  return target;
}

} // namespace providers
