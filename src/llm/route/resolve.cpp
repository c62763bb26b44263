/*
 * Decides which backend serves a model reference. A local name leads to the local server's
 * endpoint; a cloud reference is matched against the configured providers, checked for use in
 * chat, and joined with its key from the vault. Each failure returns a sentence for the user.
 */
#include "llm/route/resolve.h"

#include <algorithm>

#include <fmt/format.h>

#include "ollama/endpoint.h"
#include "providers/configs.h"
#include "providers/target.h"
#include "secrets/vault.h"

namespace llm {

std::optional<CloudRef> split_ref(std::string_view reference) {
  const std::size_t at = reference.find("::");
  // Only the first "::" splits: "a::b::c" gives provider "a" and model "b::c", while "::b" and
  // "a::" count as local names. The parts are views into `reference`.
  if (at == std::string_view::npos || at == 0 || at + 2 == reference.size()) return std::nullopt;
  return CloudRef{.provider = reference.substr(0, at), .model = reference.substr(at + 2)};
}

std::expected<Backend, std::string> resolve(state::AppState& app, std::string_view reference) {
  auto cloud = split_ref(reference);
  if (!cloud) {
    auto endpoint = ollama::endpoint(app);
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    return Ollama{std::move(*endpoint)};
  }
  const auto list = providers::configs(app);
  auto config = std::find_if(list.begin(), list.end(), [&](const types::ProviderConfig& c) {
    return c.id == cloud->provider;
  });
  if (config == list.end())
    return std::unexpected(
        fmt::format("The provider \"{}\" no longer exists. Pick another model.", cloud->provider));
  // The settings are checked before the vault, so a disabled or image-only provider is reported as
  // such even when its key is missing too.
  if (!config->enabled)
    return std::unexpected(
        fmt::format("{} is disabled. Enable it in Settings > Providers.", config->name));
  if (config->preset == "sdwebui")
    return std::unexpected(
        fmt::format("{} only makes images (Zadod Adadav). Pick a chat model.", config->name));
  auto key = secrets::get(providers::secret_name(config->id));
  // A "custom" provider may run without a key; the empty optional is then passed on to the target.
  if (!key && config->preset != "custom")
    return std::unexpected(fmt::format(
        "No API key saved for {}. Add one in Settings > Cloud providers.", config->name));
  return OpenAi{providers::target_from(*config, std::move(key), cloud->model)};
}

} // namespace llm
