/*
 * Leads from a model reference to a price and from a price to the cost of a call. The configured
 * provider's base URL gives a vendor key, which the built-in and OpenRouter lookups need; the
 * provider's own listing works without one. User prices stay outside quote_for: a caller reads
 * them with prices_db and hands both to apply_price, which lets the user's win. Settings are read
 * afresh at each call, so no state is kept here.
 */
#include "usage/prices.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "net/url.h"
#include "store/settings.h"
#include "text/text.h"
#include "usage/listed.h"
#include "usage/providers.h"

namespace usage {
namespace {

std::optional<std::int64_t> int64_of(const Json& value) {
  // Unsigned values are tested first because the JSON library also counts them as integers. One
  // above INT64_MAX is refused, as the cast would turn it negative; fractions are refused too.
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

} // namespace

Json to_json(const ModelPrice& price) {
  return Json{{"input", price.input}, {"output", price.output}, {"set_at", price.set_at}};
}

// A missing set_at stays 0, but one that is not an integer makes the entry unreadable. For
// example, [3, 15] reads as input 3, output 15, set_at 0.
std::optional<ModelPrice> model_price_from_json(const Json& value) {
  ModelPrice price;
  if (value.is_object()) {
    auto input = value.find("input");
    auto output = value.find("output");
    if (input == value.end() || !input->is_number() || output == value.end() ||
        !output->is_number())
      return std::nullopt;
    price.input = input->get<double>();
    price.output = output->get<double>();
    if (auto set_at = value.find("set_at"); set_at != value.end()) {
      auto at = int64_of(*set_at);
      if (!at) return std::nullopt;
      price.set_at = *at;
    }
    return price;
  }
  if (value.is_array() && (value.size() == 2 || value.size() == 3)) {
    if (!value[0].is_number() || !value[1].is_number()) return std::nullopt;
    price.input = value[0].get<double>();
    price.output = value[1].get<double>();
    if (value.size() == 3) {
      auto at = int64_of(value[2]);
      if (!at) return std::nullopt;
      price.set_at = *at;
    }
    return price;
  }
  return std::nullopt;
}

UserPrices prices_db(store::sqlite::Connection& db) {
  auto value = store::setting_db(db, kPricesKey);
  if (!value || !value->is_object()) return {};
  UserPrices prices;
  for (const auto& [model, entry] : value->items()) {
    auto price = model_price_from_json(entry);
    // Skipping just the bad entry would let set_price_command write the map back without it; an
    // empty result makes that command stop instead.
    if (!price) return {};
    prices.insert_or_assign(model, *price);
  }
  return prices;
}

bool lookup_enabled_db(store::sqlite::Connection& db) {
  auto value = store::setting_db(db, kLookupKey);
  // An absent, unreadable or non-boolean value, even the text "false", leaves the lookup on.
  return !(value && value->is_boolean() && !value->get<bool>());
}

std::shared_ptr<const pricing::OrCache> list_if_enabled_db(store::sqlite::Connection& db,
                                                           const std::filesystem::path& data_dir) {
  // Checked first, so the cache file is not read while the lookup is off.
  if (!lookup_enabled_db(db)) return nullptr;
  return pricing::cached(data_dir);
}

std::optional<std::string> key_of_base_url(std::string_view base_url) {
  // The keys must match those of the built-in table and of openrouter_prefix. Several hosts may
  // share one, as with moonshot; groq has no OpenRouter prefix, so that list gives it no quote.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kHosts{{
      {"api.openai.com", "openai"},
      {"api.anthropic.com", "anthropic"},
      {"generativelanguage.googleapis.com", "gemini"},
      {"api.deepseek.com", "deepseek"},
      {"api.moonshot.ai", "moonshot"},
      {"api.moonshot.cn", "moonshot"},
      {"api.kimi.com", "moonshot"},
      {"api.mistral.ai", "mistral"},
      {"api.x.ai", "xai"},
      {"api.groq.com", "groq"},
  }};
  auto host = net::url_host(text::ascii_trim(base_url));
  if (!host) return std::nullopt; // lower-cased
  // The whole host must match, so a proxy or another subdomain gets no vendor's prices.
  for (const auto& [name, key] : kHosts)
    if (*host == name) return std::string(key);
  return std::nullopt;
}

std::optional<ProviderKey> provider_key_of(store::sqlite::Connection& db, std::string_view model) {
  auto split = split_reference(model);
  if (!split) return std::nullopt;
  auto providers = read_providers(store::setting_db(db, kProvidersKey));
  if (!providers) return std::nullopt;
  // Points into providers, so it may be used only while that list lives.
  const types::ProviderConfig* entry = find_provider(*providers, split->provider_id);
  if (!entry) return std::nullopt;
  auto key = key_of_base_url(entry->base_url);
  if (!key) return std::nullopt;
  return ProviderKey{.key = std::move(*key), .model_name = std::string(split->model_name)};
}

std::optional<pricing::Quote> quote_for(store::sqlite::Connection& db, std::string_view model,
                                        const pricing::OrCache* list) {
  // The vendor lookups take the bare model name, while listed_quote takes the full reference.
  // Without a key, only the latter is tried.
  if (auto key = provider_key_of(db, model)) {
    if (auto quote = pricing::builtin_quote(pricing::builtin(), key->key, key->model_name))
      return quote;
    if (list)
      if (auto quote = pricing::openrouter_quote(*list, key->key, key->model_name)) return quote;
  }
  return listed_quote(db, model);
}

double user_price_cost(const ModelPrice& price, std::uint64_t input, std::uint64_t output) {
  // 2,000 input tokens at 3 and 500 output tokens at 15 give (6,000 + 7,500) / 1,000,000 = 0.0135
  // dollars.
  return (static_cast<double>(input) * price.input + static_cast<double>(output) * price.output) /
         1'000'000;
}

double quote_cost(const pricing::Quote& quote, std::uint64_t input, std::uint64_t output,
                  std::uint64_t cached) {
  // Capped at input, because the unsigned input - c would otherwise wrap to a huge number. With
  // 1,000 input tokens at 3, 400 of them cached at 0.3, and 100 output tokens at 15, the cost is
  // (1,500 + 1,800 + 120) / 1,000,000 = 0.00342. Without a cache-read price c is 0 and all input
  // is charged in full.
  const std::uint64_t c = quote.cache_read ? std::min(cached, input) : 0;
  return (static_cast<double>(output) * quote.output +
          (static_cast<double>(input - c) * quote.input +
           static_cast<double>(c) * quote.cache_read.value_or(0))) /
         1'000'000;
}

void apply_price(UsageRecord& record, const ModelPrice* price,
                 const std::optional<pricing::Quote>& quote) {
  // Each branch sets all three cost fields, so nothing of an earlier pricing remains. A user price
  // has no list date, hence the cleared one.
  if (price) {
    record.cost = user_price_cost(*price, record.input, record.output);
    record.cost_source = CostSource::Computed;
    record.price_as_of.clear();
  } else if (quote) {
    record.cost = quote_cost(*quote, record.input, record.output, record.cached);
    record.cost_source = quote->from_openrouter ? CostSource::Openrouter : CostSource::Listed;
    record.price_as_of = quote->as_of;
  } else {
    // No value, unlike 0, keeps an unknown cost apart from a free call.
    record.cost.reset();
    record.cost_source = CostSource::Unpriced;
    record.price_as_of.clear();
  }
}

} // namespace usage
