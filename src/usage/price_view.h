// The price view: one row per model with the user's price, the price lists'
// price and the count of unpriced calls; and the price commands' bodies.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "store/sqlite.h"
#include "usage/prices.h"
#include "usage/pricing.h"

namespace state {
struct AppState;
}

namespace usage {

struct PriceRow {
  std::string model;
  std::optional<ModelPrice> price;
  std::optional<pricing::Quote> list;
  std::uint64_t unpriced_calls = 0;
};

Json to_json(const PriceRow& row);
Json to_json(const std::vector<PriceRow>& rows);

// Every user-priced model and every model with non-local calls, by model
// text. Never fails: what cannot be read is left out or counted as 0.
std::vector<PriceRow> price_rows_db_with(store::sqlite::Connection& db,
                                         const pricing::OrCache* list);

using CommandResult = std::expected<Json, std::string>;

// `usage_prices`
CommandResult prices_command(state::AppState& app);
// `usage_set_price`: with neither price given, removes the model's price.
CommandResult set_price_command(state::AppState& app, const std::string& model,
                                std::optional<double> input, std::optional<double> output);
// `usage_set_lookup`
CommandResult set_lookup_command(state::AppState& app, bool enabled);

} // namespace usage
