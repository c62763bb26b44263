/*
 * Turns a provider id, or a whole image model reference, into the Target that an image request is
 * built from. resolve_model_id splits the reference, passes the id half to resolve_target, and
 * checks the model half last, because the names it accepts depend on the kind that resolve_target
 * derives from the provider's preset. The first step that fails returns its sentence and ends the
 * work, so a returned Target has its kind settled and, unless it is SdWebUi, a key that is not
 * empty.
 */
#include "images/target.h"

#include <algorithm>

#include <fmt/format.h>

#include "providers/configs.h"
#include "secrets/vault.h"
#include "text/text.h"

namespace images {
namespace {

bool printable(std::string_view text) {
  // Control characters are C0, DEL and C1; C1 is U+0080..U+009F, encoded as
  // 0xC2 0x80..0x9F in UTF-8.
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative, compare below
    // 0x20, and get every non-ASCII name refused.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // 0xC2 alone proves nothing, so the next byte decides: C2 85 (U+0085) is refused, while C2 A0
    // (U+00A0) passes.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

} // namespace

bool model_name_ok(Kind kind, std::string_view model) {
  if (model.empty()) return false;
  if (kind == Kind::SdWebUi) return printable(model);
  return model.size() <= 80 && std::all_of(model.begin(), model.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_';
         });
}

std::expected<Target, std::string> resolve_target(state::AppState& app,
                                                  std::string_view provider_id) {
  const auto list = providers::configs(app);
  auto found = std::find_if(list.begin(), list.end(),
                            [&](const types::ProviderConfig& c) { return c.id == provider_id; });
  if (found == list.end())
    return std::unexpected(fmt::format("The provider \"{}\" no longer exists.", provider_id));
  const types::ProviderConfig& config = *found;
  if (!config.enabled)
    return std::unexpected(
        fmt::format("{} is disabled. Enable it in Settings > Providers.", config.name));

  Target target{.provider_id = config.id, .provider_name = config.name};
  if (config.preset == "gemini")
    target.kind = Kind::Gemini;
  else if (config.preset == "openai")
    target.kind = Kind::OpenAi;
  else if (config.preset == "sdwebui")
    target.kind = Kind::SdWebUi;
  else
    return std::unexpected(fmt::format("{} does not offer image generation here. Use a Gemini or "
                                       "OpenAI provider, or a local image server.",
                                       config.name));

  if (target.kind != Kind::SdWebUi) {
    auto key = secrets::get(providers::secret_name(config.id));
    // A missing key and a stored empty one are refused alike.
    if (!key || key->empty())
      return std::unexpected(
          fmt::format("No API key saved for {}. Add one in Settings > Providers.", config.name));
    target.key = std::move(*key);
  }

  std::string_view base = config.base_url;
  base = text::ascii_trim_end(base, "/");
  // Works only after the slash is trimmed: a path "/v1beta/openai/" first becomes
  // "/v1beta/openai", then loses 7 characters and leaves "/v1beta".
  if (target.kind == Kind::Gemini && base.ends_with("/openai")) base.remove_suffix(7);
  target.base_url = std::string(base);
  return target;
}

std::expected<std::pair<Target, std::string>, std::string>
resolve_model_id(state::AppState& app, std::string_view reference) {
  const auto split = reference.find("::");
  // The first "::" splits, so "a::b::c" gives id "a" and model "b::c". The other two tests refuse
  // an empty id and an empty model.
  if (split == std::string_view::npos || split == 0 || split + 2 == reference.size())
    return std::unexpected(std::string("Pick an image model for the agent's image tool."));
  auto target = resolve_target(app, reference.substr(0, split));
  if (!target) return std::unexpected(std::move(target.error()));
  std::string model(reference.substr(split + 2));
  if (!model_name_ok(target->kind, model))
    return std::unexpected(std::string("Invalid image model id."));
  return std::pair{std::move(*target), std::move(model)};
}

} // namespace images
