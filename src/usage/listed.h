// Providers' own listed prices: kept from each model listing read, they price
// a call that no other source prices.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/sqlite.h"
#include "usage/pricing.h"

namespace state {
struct AppState;
}

namespace usage {

// One model of a provider's listing, US dollars per million tokens.
struct ListedPrice {
  std::string model; // provider id, "::", model id
  double input = 0;
  double output = 0;
};

// Keeps the prices of a listing read today and prices the unpriced calls
// that they now price. Failures are reported on stderr only.
void note_listing(state::AppState& app, std::span<const ListedPrice> prices);

// The price the model's provider listed, as of the day the listing was read.
std::optional<pricing::Quote> listed_quote(store::sqlite::Connection& db, std::string_view model);

} // namespace usage
