// Price sources of a model reference: the user's own prices (setting
// `usage_prices`), the built-in price table, the cached OpenRouter list
// (used unless the setting `usage_openrouter_lookup` holds false) and the
// provider's own listing.
//
// Every function here reads settings on the connection its caller passes,
// under the caller's database lock, and never fails: a failure reads as no
// price.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store/sqlite.h"
#include "usage/pricing.h"
#include "usage/usage.h"

namespace usage {

inline constexpr std::string_view kPricesKey = "usage_prices";
inline constexpr std::string_view kLookupKey = "usage_openrouter_lookup";

// The user's price of one model, US dollars per million tokens.
struct ModelPrice {
  double input = 0;
  double output = 0;
  std::int64_t set_at = 0; // Unix seconds
};

Json to_json(const ModelPrice& price);
// An object {input, output, set_at?} or an array of two or three numbers.
std::optional<ModelPrice> model_price_from_json(const Json& value);

using UserPrices = std::map<std::string, ModelPrice>;

// The user prices by model text; empty when absent or when any entry is
// unreadable.
UserPrices prices_db(store::sqlite::Connection& db);

// False only when `usage_openrouter_lookup` holds the JSON value false.
bool lookup_enabled_db(store::sqlite::Connection& db);

// The cached OpenRouter list when the lookup is on, else none.
std::shared_ptr<const pricing::OrCache> list_if_enabled_db(store::sqlite::Connection& db,
                                                           const std::filesystem::path& data_dir);

struct ProviderKey {
  std::string key;        // "anthropic", "openai", ...
  std::string model_name; // the text after the first "::"
};

// The vendor whose prices apply to a "provider::model" reference, found by the
// host of the configured provider's base URL.
std::optional<ProviderKey> provider_key_of(store::sqlite::Connection& db, std::string_view model);

// The vendor key of a base URL's host; none for any host but the vendors'
// public API hosts.
std::optional<std::string> key_of_base_url(std::string_view base_url);

// The built-in table's quote, else the OpenRouter list's (when passed), else
// the price the model's provider listed.
std::optional<pricing::Quote> quote_for(store::sqlite::Connection& db, std::string_view model,
                                        const pricing::OrCache* list);

// Cost of a call at a user price: cached tokens get no discount.
double user_price_cost(const ModelPrice& price, std::uint64_t input, std::uint64_t output);
// Cost of a call at a list price: cached tokens (at most `input`) are charged
// at the cache-read price when the quote has one.
double quote_cost(const pricing::Quote& quote, std::uint64_t input, std::uint64_t output,
                  std::uint64_t cached);

// A recorded call priced afresh: a user price first (computed), else a quote
// (listed or openrouter with its date), else unpriced. Only the cost fields
// change.
void apply_price(UsageRecord& record, const ModelPrice* price,
                 const std::optional<pricing::Quote>& quote);

} // namespace usage
