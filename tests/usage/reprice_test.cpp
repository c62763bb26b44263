/*
 * Checks the pass that gives stored unpriced rows a cost once some source knows their model. Tests
 * insert rows, run reprice_unpriced_db with or without an OpenRouter list, and then look at the
 * returned count and at the rows. They also cover how the pass commits its work, alone and inside
 * a caller's transaction, and the separate question whether fetching a list could help the rows
 * still unpriced.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "fixture.h"
#include "usage/prices.h"
#include "usage/reprice.h"

namespace usage::test {
namespace {

class RepriceTest : public UsageTest {
protected:
  void SetUp() override {
    UsageTest::SetUp();
    set("providers", vendor_providers());
  }
  // A failed pass is recorded as a test failure and returns 0. The lock lasts for this call only,
  // so tests that already hold the database call the function directly.
  std::uint64_t reprice(const pricing::OrCache* list) {
    auto db = app.db->lock();
    auto count = reprice_unpriced_db(*db, list);
    EXPECT_TRUE(count) << count.error();
    return count.value_or(0);
  }
  bool fetchable() {
    auto db = app.db->lock();
    return fetchable_unpriced(*db);
  }
};

// Many rows go in batches of 5,000, each one commit; inside a transaction of
// the caller's they join it. Unknown rows between them stay unpriced.
TEST_F(RepriceTest, ManyRowsAreWrittenInBatches) {
  {
    auto db = app.db->lock();
    auto tx = store::sqlite::Transaction::begin(*db);
    ASSERT_TRUE(tx);
    // Every fourth row has a model nobody can price. Of 12,001 rows that is 3,000, which leaves
    // 9,001 to be priced.
    for (int i = 0; i < 12'001; ++i) {
      UsageRecord row = unpriced_row(fmt::format("r{}", i),
                                     i % 4 == 3 ? "proxy::gpt-4o" : "anthropic::claude-opus-4-5");
      ASSERT_TRUE(insert(*db, row));
    }
    ASSERT_TRUE(tx->commit());
  }
  int commits = 0;
  // Captures nothing, so it converts to the C function pointer SQLite expects; the counter travels
  // through the void pointer. Returning 0 lets the commit go ahead, while any other value would
  // turn it into a rollback.
  auto count_commit = [](void* n) {
    ++*static_cast<int*>(n);
    return 0;
  };
  {
    auto db = app.db->lock();
    sqlite3_commit_hook(db->handle(), count_commit, &commits);
  }
  EXPECT_EQ(reprice(nullptr), 9'001u);
  // Batches of 5,000 and 4,001 priced rows. Rows that stay unpriced do not fill a batch; otherwise
  // the 12,001 rows would have needed three commits.
  EXPECT_EQ(commits, 2);
  std::size_t unpriced = 0;
  for (auto& r : all_rows())
    unpriced += r.cost_source == CostSource::Unpriced;
  EXPECT_EQ(unpriced, 3'000u);

  // Within the caller's transaction: no commit of its own, and a rollback
  // takes the pass back.
  set(kPricesKey, Json::parse(R"({"proxy::gpt-4o":{"input":1,"output":1}})"));
  commits = 0;
  {
    auto db = app.db->lock();
    // Left without a commit on purpose: the end of the block rolls it back, before the lock
    // declared above it is released.
    auto tx = store::sqlite::Transaction::begin(*db);
    ASSERT_TRUE(tx);
    auto repriced = reprice_unpriced_db(*db, nullptr);
    ASSERT_TRUE(repriced) << repriced.error();
    EXPECT_EQ(*repriced, 3'000u);
    EXPECT_EQ(commits, 0);
  }
  unpriced = 0;
  for (auto& r : all_rows())
    unpriced += r.cost_source == CostSource::Unpriced;
  // The rollback made the 3,000 rows unpriced again, so the pass had written nothing outside the
  // caller's transaction.
  EXPECT_EQ(unpriced, 3'000u);
  auto db = app.db->lock();
  // The hook points at a local counter, and the connection outlives this function.
  sqlite3_commit_hook(db->handle(), nullptr, nullptr);
}

TEST_F(RepriceTest, NothingUnpricedRepricesNothing) {
  EXPECT_EQ(reprice(nullptr), 0u);
}

TEST_F(RepriceTest, PricesWhatASourceKnowsAndLeavesTheRest) {
  set(kPricesKey, Json::parse(R"({"oai::gpt-4o":{"input":1,"output":1}})"));
  put(unpriced_row("user", "oai::gpt-4o"));
  put(unpriced_row("list", "anthropic::claude-opus-4-5", 1000, 500, 400));
  put(unpriced_row("unknown-1", "proxy::gpt-4o"));
  put(unpriced_row("unknown-2", "proxy::gpt-4o"));
  put(unpriced_row("or", "kimi::kimi-k2", 1000, 500, 400));
  UsageRecord reported = unpriced_row("reported", "oai::gpt-4o");
  reported.cost = 9.0;
  reported.cost_source = CostSource::Reported;
  put(reported);

  pricing::OrCache list{
      .fetched_at = 1'700'000'000,
      .models = {{.id = "moonshotai/kimi-k2", .input = 0.6, .output = 2.5, .cache_read = 0.15}}};
  // The rows "user", "list" and "or". The reported row is not a candidate, and both proxy rows
  // find no price.
  EXPECT_EQ(reprice(&list), 3u);
  std::map<std::string, UsageRecord> by_id;
  for (auto& r : all_rows())
    by_id[r.id] = r;
  EXPECT_EQ(by_id["user"].cost_source, CostSource::Computed); // user price beats the list
  EXPECT_NEAR(*by_id["user"].cost, 0.0015, 1e-15);
  EXPECT_EQ(by_id["list"].cost_source, CostSource::Listed);
  // The 400 cached tokens are taken out of the 1000 of input: 12,500 for output, 200 for cached
  // and 3,000 for the remaining 600 input tokens, over a million, make 0.0157.
  EXPECT_NEAR(*by_id["list"].cost, (500 * 25 + 400 * 0.5 + 600 * 5) / 1e6, 1e-15);
  EXPECT_EQ(by_id["list"].price_as_of, "2026-11-07");
  EXPECT_EQ(by_id["or"].cost_source, CostSource::Openrouter);
  EXPECT_NEAR(*by_id["or"].cost, (500 * 2.5 + 400 * 0.15 + 600 * 0.6) / 1e6, 1e-15);
  EXPECT_EQ(by_id["or"].price_as_of, pricing::local_date(1'700'000'000));
  EXPECT_EQ(by_id["unknown-1"].cost_source, CostSource::Unpriced);
  EXPECT_EQ(by_id["reported"].cost, 9.0);
  EXPECT_EQ(by_id["or"].source, "chat"); // recorded fields stay
  EXPECT_EQ(by_id["or"].at, 1'700'000'000);

  set(kPricesKey, Json::parse(R"({"anthropic::claude-opus-4-5":{"input":0,"output":0}})"));
  // The two proxy rows are still candidates here, but the new price is for another model.
  EXPECT_EQ(reprice(&list), 0u); // priced rows are never touched again
  EXPECT_EQ(all_rows().size(), 6u);
}

// A local model, a vendor without a prefix in the list and an unknown host give no reason to
// fetch. One row from a covered vendor is enough.
TEST_F(RepriceTest, FetchableOnlyForVendorsTheListCovers) {
  EXPECT_FALSE(fetchable());
  put(unpriced_row("a", "llama3:8b"));
  put(unpriced_row("b", "groq::some-model"));
  put(unpriced_row("c", "proxy::gpt-4o"));
  EXPECT_FALSE(fetchable());
  put(unpriced_row("d", "kimi::kimi-k2"));
  EXPECT_TRUE(fetchable());
}

TEST_F(RepriceTest, ReadFailureIsADatabaseError) {
  auto db = app.db->lock();
  ASSERT_TRUE(db->exec("DROP TABLE usage"));
  auto count = reprice_unpriced_db(*db, nullptr);
  ASSERT_FALSE(count);
  EXPECT_TRUE(count.error().starts_with("Database error: ")) << count.error();
  // This check has no way to report an error, so a failed read counts as nothing to fetch.
  EXPECT_FALSE(fetchable_unpriced(*db));
}

} // namespace
} // namespace usage::test
