// Providers' model lists: fetched from "{base}/models", parsed, kept in the
// model-list cache (providers/cache.h) as the reply's list, completed with
// the hand-typed models, and merged with the local model server's models
// into one list. Also the provider test.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "providers/config.h"
#include "types/json.h"
#include "types/model_choice.h"

namespace state {
struct AppState;
}

namespace providers {

using Json = types::Json;

// The limit of one model-list request.
inline constexpr std::chrono::seconds kModelListLimit{45};

struct RemoteModel {
  std::string id; // without a leading "models/"
  std::optional<std::uint64_t> context_length;
  std::optional<std::pair<double, double>> prices; // per million tokens: input, output
  bool price_free = false;
  std::optional<bool> tools_hint;
  std::optional<bool> output_text;
  std::optional<std::string> name; // the listing's display name
};

// One element of a model list; nothing when it names no model.
std::optional<RemoteModel> parse_model(const Json& element);
// The models of a whole reply ("data", else "models", else a bare array),
// sorted by id with repeated ids dropped (the first stays).
std::vector<RemoteModel> parse_models(const Json& reply);

// A fresh fetch; the error is a redacted sentence naming the provider.
std::expected<std::vector<RemoteModel>, std::string> fetch_models(state::AppState& app,
                                                                  const types::ProviderConfig& p);

// Through the cache, with the hand-typed models added. A failed fetch is
// hidden when the provider has hand-typed models.
std::expected<std::vector<RemoteModel>, std::string> models_for(state::AppState& app,
                                                                const types::ProviderConfig& p);

// The one rule of which models can chat, local and cloud alike: the listing's
// word on text output when it gives one, else a model name without "embed"
// (any case). `model` is a local name or a model reference; only the part
// after the first "::" is read.
bool can_chat(std::optional<bool> listed_text, std::string_view model);

// Reads the provider's list through the cache, which stores its listed prices
// (usage::ListingReader); an unknown id reads nothing.
void read_listing(state::AppState& app, std::string_view provider_id);

// The local models, then every enabled provider's models (asked in
// parallel), in stored order. Never fails: a failing source adds no rows.
std::vector<types::ModelChoice> list_all_models_core(state::AppState& app);

// The ids of the listed models that cannot chat.
std::vector<std::string> cannot_chat(state::AppState& app);

// The ids of one provider's models; "That provider no longer exists." or the
// fetch's error.
std::expected<std::vector<std::string>, std::string> provider_models(state::AppState& app,
                                                                     std::string_view id);

// A fresh fetch with its time, logged; only an unknown id fails.
std::expected<types::ProviderTest, std::string> test_provider(state::AppState& app,
                                                              std::string_view id);

} // namespace providers
