// Usage per run reference: the rows of one reference and the totals of many.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"
#include "usage/pricing.h"
#include "usage/usage.h"

namespace state {
struct AppState;
}

namespace usage {

// Every row whose `ref` equals `ref`, in no particular order; the caller holds
// the database lock. Fails with "Database error: {}".
std::expected<std::vector<UsageRecord>, std::string> for_ref(store::sqlite::Connection& db,
                                                             std::string_view ref);

// References read per `usage_by_ref` call; later ones are ignored.
inline constexpr std::size_t kMaxRefs = 500;

// `usage_by_ref`: an object from each of the first 500 references to its
// totals (zero totals for a reference without rows).
std::expected<Json, std::string> by_ref_command(state::AppState& app,
                                                const std::vector<std::string>& refs);

// `usage_summary` at the current local time.
std::expected<Json, std::string> summary_command(state::AppState& app);

} // namespace usage
