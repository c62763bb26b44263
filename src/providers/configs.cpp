/*
 * Keeps two settings, the provider list and the ids that have an API key, while the keys
 * themselves go to the secrets vault. Saving and deleting take the same path: lock
 * `provider_changes`, check that the list can be read, change the secret, then rewrite both
 * settings in one database transaction. The database lock is taken after `provider_changes` and is
 * not held while the secret is changed. Reading for display is lenient, but writing refuses a list
 * it cannot read in full.
 */
#include "providers/configs.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "net/url.h"
#include "providers/cache.h"
#include "secrets/vault.h"
#include "store/db.h"
#include "store/settings.h"
#include "text/text.h"
#include "types/record.h"

namespace providers {
namespace {

using types::Json;
using types::ProviderConfig;
using Done = std::expected<void, std::string>;

std::string unreadable_list() {
  return "The saved provider list (setting \"providers\") could not be read, so nothing was "
         "changed.";
}

// Saves and deletes of providers one at a time in this process, so that a
// key and the lists naming it change together.
std::mutex& provider_changes() {
  static std::mutex changes;
  return changes;
}

// Neither a bar nor a colon can occur, so in a `cache_key` the first bar always ends the id.
bool valid_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The base URL trimmed and without trailing slashes, or nothing when it has
// no http(s) scheme or no host.
std::optional<std::string> normal_base_url(std::string_view raw) {
  std::string_view url = text::trim(raw);
  url = text::ascii_trim_end(url, "/");
  std::string_view rest;
  if (url.starts_with("https://"))
    rest = url.substr(8);
  else if (url.starts_with("http://"))
    rest = url.substr(7);
  else
    return std::nullopt;
  if (rest.empty() || rest.starts_with('/') || text::has_space(rest)) return std::nullopt;
  if (!net::url_host(url)) return std::nullopt;
  return std::string(url);
}

// A missing setting gives no ids. So does a list with a single element that is not a string: the
// ids read before it are dropped too.
std::vector<std::string> keyed_ids(store::sqlite::Connection& db) {
  std::vector<std::string> ids;
  auto value = store::setting_db(db, kKeyedSetting);
  if (!value || !value->is_array()) return ids;
  for (const Json& id : *value) {
    if (!id.is_string()) return {};
    ids.push_back(id.get<std::string>());
  }
  return ids;
}

// A missing setting is an empty list, but one bad element fails the whole read. Skipping it would
// let the next save write the list back without that provider.
std::expected<std::vector<ProviderConfig>, std::string>
stored_configs_db(store::sqlite::Connection& db) {
  auto value = store::setting_db(db, kProvidersSetting);
  if (!value) return std::vector<ProviderConfig>{};
  if (!value->is_array()) return std::unexpected(types::record::invalid_type(*value, "a sequence"));
  std::vector<ProviderConfig> list;
  list.reserve(value->size());
  for (const Json& element : *value) {
    auto config = types::read<ProviderConfig>(element);
    if (!config) return std::unexpected(std::move(config.error()));
    list.push_back(std::move(*config));
  }
  return list;
}

} // namespace

std::string secret_name(std::string_view id) {
  return fmt::format("provider:{}", id);
}

// Takes the database lock itself and lets it go on return, so the writers below call it before
// taking their own.
std::expected<std::vector<ProviderConfig>, std::string> stored_configs(state::AppState& app) {
  auto db = app.db->lock();
  return stored_configs_db(*db);
}

// An unreadable list looks empty here, so code that writes the list back must use `stored_configs`
// instead.
std::vector<ProviderConfig> configs(state::AppState& app) {
  auto list = stored_configs(app);
  return list ? std::move(*list) : std::vector<ProviderConfig>{};
}

Json to_json(const ProviderEntry& entry) {
  Json j = types::to_json(entry.config);
  j["has_key"] = entry.has_key;
  return j;
}

std::vector<ProviderEntry> list_providers(state::AppState& app) {
  // The lock lasts only for this statement; `configs` takes it again below.
  const std::vector<std::string> keyed = keyed_ids(*app.db->lock());
  std::vector<ProviderEntry> rows;
  for (ProviderConfig& config : configs(app)) {
    // Worked out before `config` is moved into the row.
    const bool has_key = std::find(keyed.begin(), keyed.end(), config.id) != keyed.end();
    rows.push_back({.config = std::move(config), .has_key = has_key});
  }
  return rows;
}

// Erasing before appending keeps an id in the list at most once, so repeated calls do no harm, and
// clearing an id that is not there is no error.
std::expected<void, std::string> set_keyed(store::sqlite::Connection& db, std::string_view id,
                                           bool has_key) {
  std::vector<std::string> ids = keyed_ids(db);
  std::erase(ids, id);
  if (has_key) ids.emplace_back(id);
  return store::set_setting_db(db, kKeyedSetting, Json(ids));
}

// Replaces the whole setting, so `list` must hold every provider, not just the changed one.
std::expected<void, std::string> store_configs(store::sqlite::Connection& db,
                                               std::span<const ProviderConfig> list) {
  Json value = Json::array();
  for (const ProviderConfig& config : list)
    value.push_back(types::to_json(config));
  return store::set_setting_db(db, kProvidersSetting, value);
}

// An absent `api_key` leaves the stored key and its mark alone; a blank one removes both;
// otherwise the trimmed key is stored. The id, name and URL are checked before anything is locked
// or written.
std::expected<void, std::string> save_provider(state::AppState& app, ProviderConfig config,
                                               std::optional<std::string> api_key) {
  config.id = std::string(text::trim(config.id));
  config.name = std::string(text::trim(config.name));
  if (!valid_id(config.id))
    return std::unexpected("Provider id must be lowercase letters, digits, - or _.");
  if (config.name.empty()) return std::unexpected("Give the provider a name.");
  auto base_url = normal_base_url(config.base_url);
  // `config.base_url` still holds the text as typed, which is what the message quotes.
  if (!base_url)
    return std::unexpected(fmt::format(
        "Invalid base URL \"{}\": it must start with http:// or https:// and include a host.",
        config.base_url));
  config.base_url = std::move(*base_url);
  if (config.manual_models) {
    std::vector<std::string> kept;
    // Blank lines are dropped; if none remain, the member is an empty list, not absent.
    for (const std::string& model : *config.manual_models)
      if (auto trimmed = text::trim(model); !trimmed.empty()) kept.emplace_back(trimmed);
    config.manual_models = std::move(kept);
  }

  // The keychain may wait on a prompt, so it is asked outside the database
  // lock, after the list proved readable and before anything is written.
  std::lock_guard one_change(provider_changes());
  if (!stored_configs(app)) return std::unexpected(unreadable_list());
  if (api_key) {
    const std::string_view key = text::trim(*api_key);
    const std::string name = secret_name(config.id);
    auto stored = key.empty() ? secrets::remove(name) : secrets::set(name, key);
    if (!stored) return std::unexpected(std::move(stored.error()));
  }
  auto db = app.db->lock();
  // The list is read again inside the transaction, because the database lock was free while the
  // keychain was asked and the earlier read may be out of date.
  return store::write_transaction(*db, [&](store::sqlite::Connection& conn) -> Done {
    // Never write a shortened list over stored entries that cannot be read.
    auto list = stored_configs_db(conn);
    if (!list) return std::unexpected(unreadable_list());
    // A known id is replaced in place and keeps its position; a new one goes to the end.
    auto existing = std::find_if(list->begin(), list->end(),
                                 [&](const ProviderConfig& c) { return c.id == config.id; });
    const bool existed = existing != list->end();
    if (api_key)
      if (auto keyed = set_keyed(conn, config.id, !text::trim(*api_key).empty()); !keyed)
        return keyed;

    // Must come before `config` is moved from, since the key is built from its id and URL.
    forget_models(cache_key(config.id, config.base_url));

    // Copied for the log line, because `config` is moved away next.
    const std::string name = config.name;
    if (existed)
      *existing = std::move(config);
    else
      list->push_back(std::move(config));
    // A failed write is returned as the error, while a failed log line is passed over.
    if (auto written = store_configs(conn, *list); !written) return written;
    (void)store::log_db(conn, "info", "providers",
                        fmt::format("Provider {} {}", name, existed ? "updated" : "added"));
    return {};
  });
}

std::expected<void, std::string> delete_provider(state::AppState& app, std::string_view id) {
  std::lock_guard one_change(provider_changes());
  if (!stored_configs(app)) return std::unexpected(unreadable_list());
  // The key goes first: if the keychain refuses, the provider is still listed and the deletion can
  // be tried again.
  if (auto removed = secrets::remove(secret_name(id)); !removed) return removed;
  auto db = app.db->lock();
  return store::write_transaction(*db, [&](store::sqlite::Connection& conn) -> Done {
    auto list = stored_configs_db(conn);
    if (!list) return std::unexpected(unreadable_list());
    auto found = std::find_if(list->begin(), list->end(),
                              [&](const ProviderConfig& c) { return c.id == id; });
    // Copied before the erase below, which invalidates `found`. An unknown id is no error: it is
    // logged under the id itself, and the list is written back with the same providers.
    const std::string label = found != list->end() ? found->name : std::string(id);
    std::erase_if(*list, [&](const ProviderConfig& c) { return c.id == id; });

    if (auto keyed = set_keyed(conn, id, false); !keyed) return keyed;
    if (auto written = store_configs(conn, *list); !written) return written;
    (void)store::log_db(
        conn, "info", "providers",
        fmt::format("Provider {} removed (API key deleted from the keychain)", label));
    return {};
  });
}

} // namespace providers
