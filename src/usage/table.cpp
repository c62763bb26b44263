/*
 * Moves usage records between memory and the `usage` table. `insert` writes one whole record,
 * while `rows` steps a statement to its end and has `row` decode each result. They share a fixed
 * column order: the names in the INSERT, its placeholders, `kColumns` and the column numbers in
 * `row` must change together. Counts are unsigned in memory but signed in SQLite, so they are
 * clamped on the way in and again on the way out.
 */
#include <array>
#include <limits>
#include <utility>
#include <vector>

#include "store/db.h"
#include "usage/usage.h"

namespace usage {
namespace {

// Both directions of the conversion use this table. Its texts are what stored rows hold, so
// renaming one makes rows written earlier read as unpriced.
constexpr std::array<std::pair<CostSource, std::string_view>, 6> kSources{{
    {CostSource::Local, "local"},
    {CostSource::Reported, "reported"},
    {CostSource::Computed, "computed"},
    {CostSource::Listed, "listed"},
    {CostSource::Openrouter, "openrouter"},
    {CostSource::Unpriced, "unpriced"},
}};

// SQLite integers are signed 64-bit; larger counts are stored as the largest.
std::int64_t stored_count(std::uint64_t count) {
  // A plain cast would turn 18446744073709551615 into -1, which `read_count` reads back as 0.
  // Clamping stores 9223372036854775807 instead.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(count > kMax ? kMax : count);
}

} // namespace

std::string_view to_text(CostSource source) {
  for (const auto& [variant, text] : kSources)
    if (variant == source) return text;
  return "unpriced";
}

CostSource parse_cost_source(std::string_view text) {
  for (const auto& [variant, name] : kSources)
    if (name == text) return variant;
  return CostSource::Unpriced;
}

// Replacing drops the old row entirely, so a column left out of this list would lose its earlier
// value.
std::expected<void, std::string> insert(store::sqlite::Connection& db, const UsageRecord& r) {
  auto statement = db.cached(
      "INSERT OR REPLACE INTO usage(id, at, day, source, provider, model, input, output, cost, "
      "cost_source, api_equivalent, ref, cached, price_as_of)\n"
      "         VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)");
  if (!statement) return std::unexpected(store::db_err(statement.error()));
  auto bound = statement->bind_all(r.id, r.at, r.day, r.source, r.provider, r.model,
                                   stored_count(r.input), stored_count(r.output), r.cost,
                                   to_text(r.cost_source), std::int64_t{r.api_equivalent ? 1 : 0},
                                   r.ref, stored_count(r.cached), r.price_as_of);
  if (!bound) return std::unexpected(store::db_err(bound.error()));
  if (auto ran = statement->run(); !ran) return std::unexpected(store::db_err(ran.error()));
  return {};
}

// Errors leave here without the "Database error" wording; `rows` adds it, so a direct caller has
// to do so itself.
std::expected<UsageRecord, std::string> row(const store::sqlite::Statement& s) {
  UsageRecord r;
  auto text = [&](int column, std::string& out) -> std::expected<void, std::string> {
    auto value = s.text(column);
    if (!value) return std::unexpected(value.error());
    out = std::move(*value);
    return {};
  };
  auto count = [&](int column, std::uint64_t& out) -> std::expected<void, std::string> {
    auto value = s.int64(column);
    if (!value) return std::unexpected(value.error());
    out = read_count(*value);
    return {};
  };
  // Columns count from 0 while the INSERT's placeholders count from 1, so `?12` is column 11. The
  // first pair names its type because the bare braces after it have none to deduce from.
  for (auto [column, out] : {std::pair{0, &r.id},
                             {2, &r.day},
                             {3, &r.source},
                             {4, &r.provider},
                             {5, &r.model},
                             {11, &r.ref},
                             {13, &r.price_as_of}})
    if (auto ok = text(column, *out); !ok) return std::unexpected(ok.error());
  auto at = s.int64(1);
  if (!at) return std::unexpected(at.error());
  r.at = *at;
  for (auto [column, out] : {std::pair{6, &r.input}, {7, &r.output}, {12, &r.cached}})
    if (auto ok = count(column, *out); !ok) return std::unexpected(ok.error());
  // NULL leaves `cost` empty, which keeps a row without a price distinct from one that cost 0.
  if (s.column_type(8) != store::sqlite::ColumnType::Null) {
    auto cost = s.real(8);
    if (!cost) return std::unexpected(cost.error());
    r.cost = *cost;
  }
  std::string source;
  if (auto ok = text(9, source); !ok) return std::unexpected(ok.error());
  r.cost_source = parse_cost_source(source);
  auto flag = s.int64(10);
  if (!flag) return std::unexpected(flag.error());
  r.api_equivalent = *flag != 0;
  return r;
}

// A failed step or an unreadable row ends the read and drops the records collected so far.
std::expected<std::vector<UsageRecord>, std::string> rows(store::sqlite::Statement& statement) {
  std::vector<UsageRecord> out;
  for (;;) {
    auto step = statement.step();
    if (!step) return std::unexpected(store::db_err(step.error()));
    if (!*step) return out;
    auto record = row(statement);
    if (!record) return std::unexpected(store::db_err(record.error()));
    out.push_back(std::move(*record));
  }
}

} // namespace usage
