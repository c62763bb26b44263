/*
 * Checks the SQLite usage table in three states: freshly created, upgraded from a schema with
 * fewer columns, and after records are written and read back. The helpers ask SQLite itself for
 * columns, indexes and the query plan, so a fresh and an upgraded database are held to the same
 * expected lists. Fixture tests reach the database through the guard from app.db->lock(). The
 * upgrade test instead writes its own file, closes it, and then opens it through store::open with
 * the table setups.
 */
#include <gtest/gtest.h>

#include "fixture.h"
#include "shell/tables.h"

namespace usage::test {
namespace {

std::vector<std::string> column_names(store::sqlite::Connection& db) {
  std::vector<std::string> names;
  auto info = db.prepare("PRAGMA table_info(usage)");
  while (info && *info->step())
    names.push_back(*info->text(1));
  return names;
}

std::vector<std::string> index_names(store::sqlite::Connection& db) {
  std::vector<std::string> names;
  // The LIKE pattern leaves out the sqlite_autoindex entry that SQLite makes for a text primary
  // key. Sorting by name makes the result independent of creation order.
  auto list = db.prepare("SELECT name FROM sqlite_master WHERE type = 'index' AND "
                         "tbl_name = 'usage' AND name LIKE 'idx_%' ORDER BY name");
  while (list && *list->step())
    names.push_back(*list->text(0));
  return names;
}

// Order matters, since whole vectors are compared. The two columns that an upgrade adds stand
// last, because SQLite's ADD COLUMN appends; a fresh table has to list them in the same place.
const std::vector<std::string> kAllColumns = {
    "id",     "at",   "day",         "source",         "provider", "model",  "input",
    "output", "cost", "cost_source", "api_equivalent", "ref",      "cached", "price_as_of"};

// Keep this sorted by name, as index_names returns it.
const std::vector<std::string> kAllIndexes = {"idx_usage_day", "idx_usage_ref",
                                              "idx_usage_summary"};

// The summary's query reads the covering index alone, never the table's rows.
std::string summary_plan(store::sqlite::Connection& db) {
  // SQLite reports a covering index only if it holds each column the query touches, so a column
  // selected here must also be in idx_usage_summary. The unbound ?1 is fine because the query is
  // planned and not run.
  auto plan =
      db.prepare("EXPLAIN QUERY PLAN SELECT at, day, provider, model, input, output, "
                 "cost, cost_source, api_equivalent, price_as_of FROM usage WHERE day >= ?1");
  std::string text;
  // Field 3 of an EXPLAIN QUERY PLAN row is its readable detail text.
  while (plan && *plan->step())
    text += *plan->text(3) + "\n";
  return text;
}

TEST_F(UsageTest, FreshDatabaseHasTheColumnsInOrderAndItsIndexes) {
  auto db = app.db->lock();
  EXPECT_EQ(column_names(*db), kAllColumns);
  EXPECT_EQ(index_names(*db), kAllIndexes);
  EXPECT_NE(summary_plan(*db).find("COVERING INDEX idx_usage_summary"), std::string::npos)
      << summary_plan(*db);
}

TEST(UsageTable, OlderTableGainsCachedThenPriceAsOfWithDefaults) {
  support::TempDir dir("corvanthis-usage");
  {
    // The inner block closes this connection before store::open opens the same database. The old
    // row is found again below only because both use this file.
    auto db = store::sqlite::Connection::open(dir / "corvanthis.sqlite");
    ASSERT_TRUE(db);
    // No index is created here, so the index check below shows that setup adds them to an existing
    // table too.
    ASSERT_TRUE(db->exec(
        "CREATE TABLE usage (id TEXT PRIMARY KEY, at INTEGER NOT NULL, day TEXT NOT NULL, "
        "source TEXT NOT NULL, provider TEXT NOT NULL, model TEXT NOT NULL, input INTEGER NOT "
        "NULL, output INTEGER NOT NULL, cost REAL, cost_source TEXT NOT NULL, api_equivalent "
        "INTEGER NOT NULL DEFAULT 0, ref TEXT NOT NULL DEFAULT '');"
        "INSERT INTO usage(id, at, day, source, provider, model, input, output, cost, "
        "cost_source) VALUES ('old', 1, '2020-01-01', 'chat', 'p', 'm', 3, 4, 0.5, 'reported');"));
  }
  auto db = store::open(dir.path(), shell::table_setups());
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(column_names(*db), kAllColumns);
  EXPECT_EQ(index_names(*db), kAllIndexes);
  auto select = db->prepare(std::string("SELECT ") + std::string(kColumns) + " FROM usage");
  ASSERT_TRUE(select && *select->step());
  auto old = row(*select);
  ASSERT_TRUE(old) << old.error();
  // The row was stored before these columns existed, so the values come from the upgrade's
  // defaults.
  EXPECT_EQ(old->cached, 0u);
  EXPECT_EQ(old->price_as_of, "");
  EXPECT_EQ(old->cost_source, CostSource::Reported);
}

TEST_F(UsageTest, RowsRoundTripAndOddStoredValuesReadLeniently) {
  UsageRecord full{.id = "a",
                   .at = 1'700'000'000,
                   .day = "2023-11-14",
                   .source = "agent",
                   .provider = "Anthropic",
                   .model = "anthropic::claude",
                   .input = 10,
                   .output = 20,
                   .cost = 0.25,
                   .cost_source = CostSource::Listed,
                   .api_equivalent = true,
                   .ref = "run-1",
                   .cached = 5,
                   .price_as_of = "2026-11-07"};
  put(full);
  put(unpriced_row("b", "m"));
  {
    auto db = app.db->lock();
    // Plain SQL gets values into the row that a UsageRecord would not hold. The block releases the
    // database guard before all_rows reads.
    ASSERT_TRUE(db->exec("UPDATE usage SET cost_source = 'Listed', input = -5, "
                         "api_equivalent = 7 WHERE id = 'b'"));
  }
  auto rows = all_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "a");
  EXPECT_EQ(rows[0].cost, 0.25);
  EXPECT_EQ(rows[0].cost_source, CostSource::Listed);
  EXPECT_TRUE(rows[0].api_equivalent);
  EXPECT_EQ(rows[0].ref, "run-1");
  EXPECT_EQ(rows[0].cached, 5u);
  EXPECT_EQ(rows[0].price_as_of, "2026-11-07");
  EXPECT_EQ(rows[1].cost_source, CostSource::Unpriced); // capital L is no source
  // A negative count reads as 0 and does not wrap to a huge unsigned number.
  EXPECT_EQ(rows[1].input, 0u);
  EXPECT_FALSE(rows[1].cost);
  EXPECT_TRUE(rows[1].api_equivalent);

  full.cost = 1.0; // same id replaces the row whole
  put(full);
  EXPECT_EQ(all_rows()[0].cost, 1.0);
  EXPECT_EQ(all_rows().size(), 2u);
}

} // namespace
} // namespace usage::test
