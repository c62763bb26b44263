// Usage metering: one row of the `usage` table per model call.
//
// Rows are written once by recording and afterwards only replaced whole, under
// the same id, by repricing. The `_db` functions take a connection whose lock
// the caller holds (or a connection of the caller's own).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "store/sqlite.h"
#include "usage/ensure.h"

namespace usage {

// How a row's cost was obtained; stored as the variant's name.
enum class CostSource { Local, Reported, Computed, Listed, Openrouter, Unpriced };

std::string_view to_text(CostSource source);
// Exact, case-sensitive; any other text reads as unpriced.
CostSource parse_cost_source(std::string_view text);

struct UsageRecord {
  std::string id;
  std::int64_t at = 0; // Unix seconds
  std::string day;     // local "%Y-%m-%d" of `at`
  std::string source;
  std::string provider;
  std::string model;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::optional<double> cost; // absent exactly when unpriced
  CostSource cost_source = CostSource::Unpriced;
  bool api_equivalent = false;
  std::string ref;
  std::uint64_t cached = 0;
  std::string price_as_of;
};

// The columns that whole-row queries select, in the order `row` reads them.
inline constexpr std::string_view kColumns = "id, at, day, source, provider, model, input, "
                                             "output, cost, cost_source, api_equivalent, ref, "
                                             "cached, price_as_of";

// Writes the row, replacing one with the same id; "Database error: {}".
std::expected<void, std::string> insert(store::sqlite::Connection& db, const UsageRecord& record);

// A stored count: negative values (never written) read as 0.
inline std::uint64_t read_count(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// Reads the current row of a statement that selected `kColumns`.
std::expected<UsageRecord, std::string> row(const store::sqlite::Statement& statement);

// Every row of a statement that selected `kColumns`; "Database error: {}".
std::expected<std::vector<UsageRecord>, std::string> rows(store::sqlite::Statement& statement);

} // namespace usage
