#include "usage/hours.h"

#include <fmt/format.h>

#include "store/db.h"

namespace usage {
namespace {

// A group is one hour of one local day for one provider, model, cost source,
// API-equivalent flag and price date. `cost` sums the costs that are present,
// `priced` counts them; counts read as the summary reads them (negative as 0).
constexpr std::string_view kTable =
    "CREATE TABLE IF NOT EXISTS usage_hours (day TEXT NOT NULL, hour INTEGER NOT NULL, "
    "provider TEXT NOT NULL, model TEXT NOT NULL, cost_source TEXT NOT NULL, api_equivalent "
    "INTEGER NOT NULL, price_as_of TEXT NOT NULL, calls INTEGER NOT NULL, input INTEGER NOT "
    "NULL, output INTEGER NOT NULL, cost REAL NOT NULL, priced INTEGER NOT NULL, PRIMARY KEY "
    "(day, hour, provider, model, cost_source, api_equivalent, price_as_of)) WITHOUT ROWID;";

constexpr std::string_view kKey =
    "day, hour, provider, model, cost_source, api_equivalent, price_as_of";

// The hour of a row's `at`, rounded down also before 1970.
std::string hour_of(std::string_view row) {
  return fmt::format("(({0}.at - ({0}.at % 3600 + 3600) % 3600) / 3600)", row);
}

// The group of `row` in usage_hours.
std::string group_of(std::string_view row) {
  return fmt::format("day = {0}.day AND hour = {1} AND provider = {0}.provider AND model = "
                     "{0}.model AND cost_source = {0}.cost_source AND api_equivalent = "
                     "({0}.api_equivalent != 0) AND price_as_of = {0}.price_as_of",
                     row, hour_of(row));
}

std::string add(std::string_view row) {
  return fmt::format(
      "INSERT INTO usage_hours({2}, calls, input, output, cost, priced) VALUES ({0}.day, {1}, "
      "{0}.provider, {0}.model, {0}.cost_source, {0}.api_equivalent != 0, {0}.price_as_of, 1, "
      "max({0}.input, 0), max({0}.output, 0), coalesce({0}.cost, 0.0), {0}.cost IS NOT NULL) "
      "ON CONFLICT({2}) DO UPDATE SET calls = calls + 1, input = input + excluded.input, "
      "output = output + excluded.output, cost = cost + excluded.cost, priced = priced + "
      "excluded.priced;",
      row, hour_of(row), kKey);
}

// Takes `row` out of its group. Counts are integers and subtract exactly; a
// cost that the totals add (present, not 0, of a priced source) is summed again
// from the group's remaining rows, so no rounding is left behind; `others`
// leaves out an updated row's new form, which is added after.
std::string remove(std::string_view row, std::string_view others) {
  const std::string exact = fmt::format(
      "({0}.cost IS NOT NULL AND {0}.cost != 0 AND {0}.cost_source IN ('local', 'reported', "
      "'computed', 'listed', 'openrouter'))",
      row);
  const std::string group = group_of(row);
  return fmt::format(
      "UPDATE usage_hours SET calls = calls - 1, input = input - max({0}.input, 0), output = "
      "output - max({0}.output, 0), cost = cost - coalesce({0}.cost, 0.0), priced = priced - "
      "({0}.cost IS NOT NULL) WHERE NOT {1} AND {2};"
      "DELETE FROM usage_hours WHERE {2} AND (calls <= 0 OR {1});"
      "INSERT INTO usage_hours({3}, calls, input, output, cost, priced) SELECT {0}.day, {4}, "
      "{0}.provider, {0}.model, {0}.cost_source, {0}.api_equivalent != 0, {0}.price_as_of, "
      "count(*), sum(max(input, 0)), sum(max(output, 0)), total(cost), count(cost) FROM usage "
      "u WHERE {1} AND u.day = {0}.day AND u.at >= {4} * 3600 AND u.at < {4} * 3600 + 3600 AND "
      "u.provider = {0}.provider AND u.model = {0}.model AND u.cost_source = {0}.cost_source AND "
      "(u.api_equivalent != 0) = ({0}.api_equivalent != 0) AND u.price_as_of = {0}.price_as_of "
      "AND {5} HAVING count(*) > 0;",
      row, exact, group, kKey, hour_of(row), others);
}

std::string triggers() {
  return fmt::format(
      "CREATE TRIGGER IF NOT EXISTS usage_hours_insert AFTER INSERT ON usage BEGIN {0} END;"
      // INSERT OR REPLACE deletes the old row without delete triggers: it is
      // deleted first, through the delete trigger.
      "CREATE TRIGGER IF NOT EXISTS usage_hours_replace BEFORE INSERT ON usage WHEN EXISTS "
      "(SELECT 1 FROM usage WHERE id = NEW.id) BEGIN DELETE FROM usage WHERE id = NEW.id; END;"
      "CREATE TRIGGER IF NOT EXISTS usage_hours_update AFTER UPDATE ON usage BEGIN {1} {0} END;"
      "CREATE TRIGGER IF NOT EXISTS usage_hours_delete AFTER DELETE ON usage BEGIN {2} END;",
      add("NEW"), remove("OLD", "u.id != NEW.id"), remove("OLD", "1"));
}

} // namespace

std::expected<void, std::string> ensure_hours(store::sqlite::Connection& db) {
  auto present = store::has_schema(db, {"usage_hours", "usage_hours_insert", "usage_hours_replace",
                                        "usage_hours_update", "usage_hours_delete"});
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present) return {};
  auto tx = store::sqlite::Transaction::begin(db, store::sqlite::Transaction::Kind::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto existing = db.query_text("SELECT CAST(count(*) AS TEXT) FROM sqlite_master WHERE type = "
                                "'table' AND name = 'usage_hours'");
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (auto made = db.exec(kTable); !made) return made;
  if (*existing == "0") {
    auto filled = db.exec(fmt::format(
        "INSERT INTO usage_hours({0}, calls, input, output, cost, priced) SELECT day, {1}, "
        "provider, model, cost_source, api_equivalent != 0, price_as_of, count(*), "
        "sum(max(input, 0)), sum(max(output, 0)), total(cost), count(cost) FROM usage GROUP BY "
        "1, 2, 3, 4, 5, 6, 7;",
        kKey, hour_of("usage")));
    if (!filled) return filled;
  }
  if (auto made = db.exec(triggers()); !made) return made;
  return tx->commit();
}

} // namespace usage
