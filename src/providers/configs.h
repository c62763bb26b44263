// The stored provider configurations and the provider commands' work.
//
// The list lives in the setting "providers"; each key in the vault under
// "provider:{id}"; the setting "providers_keyed" lists the ids with a stored
// key, so listing never reads the vault. Saving and deleting change the key
// and both settings in one immediate transaction, so writers in other
// processes wait for each other.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"
#include "providers/config.h"
#include "store/sqlite.h"

namespace providers {

inline constexpr std::string_view kProvidersSetting = "providers";
inline constexpr std::string_view kKeyedSetting = "providers_keyed";

// "provider:{id}", the vault name of a provider's key.
std::string secret_name(std::string_view id);

// The stored list; empty when the setting is absent. The error, when the
// stored value is not such a list, is the reader's message.
std::expected<std::vector<types::ProviderConfig>, std::string> stored_configs(state::AppState& app);
// The same with an unreadable value read as no providers.
std::vector<types::ProviderConfig> configs(state::AppState& app);

struct ProviderEntry {
  types::ProviderConfig config;
  bool has_key = false;
};
// The configuration's keys followed by "has_key".
types::Json to_json(const ProviderEntry& entry);

std::vector<ProviderEntry> list_providers(state::AppState& app);
// Removes every `id` from "providers_keyed" and, with `has_key`, appends it once.
std::expected<void, std::string> set_keyed(store::sqlite::Connection& db, std::string_view id,
                                           bool has_key);
std::expected<void, std::string> store_configs(store::sqlite::Connection& db,
                                               std::span<const types::ProviderConfig> list);

// Validates and stores one configuration; `api_key` absent leaves the key as
// it is, empty (after trimming) removes it.
std::expected<void, std::string> save_provider(state::AppState& app, types::ProviderConfig config,
                                               std::optional<std::string> api_key);
std::expected<void, std::string> delete_provider(state::AppState& app, std::string_view id);

} // namespace providers
