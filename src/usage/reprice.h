// Pricing again the calls that were stored unpriced.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "store/sqlite.h"
#include "usage/pricing.h"

namespace usage {

// Prices every unpriced row that a user price or a list now prices and writes
// it back, in transactions of up to 5,000 rows (inside the caller's when one
// is open); answers how many were written. Rows that nothing prices stay as
// they are. Fails with "Database error: {}" (batches written before stay).
std::expected<std::uint64_t, std::string> reprice_unpriced_db(store::sqlite::Connection& db,
                                                              const pricing::OrCache* list);

// True when some model with unpriced rows belongs to a vendor that the
// OpenRouter list covers; false on any database failure.
bool fetchable_unpriced(store::sqlite::Connection& db);

} // namespace usage
