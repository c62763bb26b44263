// Providers' own listed prices: kept from each model listing read, they price
// a call that no other source prices.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/sqlite.h"
#include "usage/fetch.h"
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

// Reads a provider's model list through the model-list cache, which keeps its
// prices (note_listing). Start-up sets it with the runtime that reads run on;
// until then no read starts.
using ListingReader = std::function<void(state::AppState&, std::string_view provider_id)>;
void set_listing_reader(ListingReader reader, Spawner spawner);

// Whether a listing of the provider's prices is stored.
bool has_listing(store::sqlite::Connection& db, std::string_view provider_id);

// Reads the provider's listing on a task of the reader's runtime, at most one
// read per provider at a time.
// The caller must not hold the database lock.
void read_listing_soon(state::AppState& app, std::string provider_id);

// The price the model's provider listed, as of the day the listing was read.
std::optional<pricing::Quote> listed_quote(store::sqlite::Connection& db, std::string_view model);

} // namespace usage
