/*
 * Brings the usage tables of a new or older database to the current layout, in steps that change
 * nothing when repeated. Tables come first, then columns an older table lacks, then the summary
 * index and the hourly totals, which both need those columns. The first failure ends the run and
 * is returned.
 */
#include "usage/ensure.h"

#include <set>

#include "usage/hours.h"

namespace usage {

std::expected<void, std::string> ensure(store::sqlite::Connection& db) {
  // IF NOT EXISTS leaves an existing usage table as it is, even when columns are missing, which is
  // why they are checked separately below. A null cost is allowed and differs from a cost of 0.
  auto created = db.exec(R"(CREATE TABLE IF NOT EXISTS usage (
  id TEXT PRIMARY KEY,
  at INTEGER NOT NULL,
  day TEXT NOT NULL,
  source TEXT NOT NULL,
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  input INTEGER NOT NULL,
  output INTEGER NOT NULL,
  cost REAL,
  cost_source TEXT NOT NULL,
  api_equivalent INTEGER NOT NULL DEFAULT 0,
  ref TEXT NOT NULL DEFAULT '',
  cached INTEGER NOT NULL DEFAULT 0,
  price_as_of TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_usage_day ON usage(day);
CREATE INDEX IF NOT EXISTS idx_usage_ref ON usage(ref);
CREATE TABLE IF NOT EXISTS listed_prices (
  model TEXT PRIMARY KEY,
  input REAL NOT NULL,
  output REAL NOT NULL,
  as_of TEXT NOT NULL
);)");
  if (!created) return created;

  auto info = db.prepare("PRAGMA table_info(usage)");
  if (!info) return std::unexpected(std::move(info.error()));
  std::set<std::string> columns;
  for (;;) {
    auto row = info->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    // In table_info, column 0 is the position and column 1 the name.
    auto name = info->text(1);
    if (!name) return std::unexpected(std::move(name.error()));
    columns.insert(std::move(*name));
  }
  // SQLite has no IF NOT EXISTS for ADD COLUMN, and adding a column twice is an error, hence the
  // check. A NOT NULL column added this way needs a non-null default, which existing rows then
  // show.
  if (!columns.contains("cached")) {
    auto added = db.exec("ALTER TABLE usage ADD COLUMN cached INTEGER NOT NULL DEFAULT 0;");
    if (!added) return added;
  }
  if (!columns.contains("price_as_of")) {
    auto added = db.exec("ALTER TABLE usage ADD COLUMN price_as_of TEXT NOT NULL DEFAULT '';");
    if (!added) return added;
  }
  // Covers every column the summary reads, so it never visits the table.
  auto index =
      db.exec("CREATE INDEX IF NOT EXISTS idx_usage_summary ON usage(day, at, provider, model, "
              "input, output, cost, cost_source, api_equivalent, price_as_of);");
  if (!index) return index;
  return ensure_hours(db);
}

} // namespace usage
