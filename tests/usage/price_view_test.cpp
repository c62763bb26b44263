/*
 * Runs the price commands against a test database and checks both what they return and what they
 * leave behind. A test stores usage rows, calls set_price_command, prices_command or
 * set_lookup_command, and then compares the returned JSON view with the rows and settings read
 * back. The two sides belong together, because changing a price or the lookup switch also reprices
 * rows already stored. The vendor providers are set up before each test, since a model id like
 * "kimi::kimi-k2" finds its list price through them.
 */
#include <gtest/gtest.h>

#include "fixture.h"
#include "usage/price_view.h"
#include "usage/prices.h"

namespace usage::test {
namespace {

class PriceViewTest : public UsageTest {
protected:
  void SetUp() override {
    UsageTest::SetUp();
    set("providers", vendor_providers());
  }
  // Reads the table afresh on each call, so a test sees the row as the last command left it. A
  // missing id records a failure but does not stop the test; the caller then goes on with a
  // default record.
  UsageRecord by_id(const std::string& id) {
    for (auto& r : all_rows())
      if (r.id == id) return r;
    ADD_FAILURE() << "no row " << id;
    return {};
  }
  // A model without a row gives JSON null.
  Json view_row(const Json& rows, const std::string& model) {
    for (const Json& row : rows)
      if (row["model"] == model) return row;
    return nullptr;
  }
};

TEST_F(PriceViewTest, SettingAPriceTrimsTheModelAndRepricesItsRows) {
  put(unpriced_row("u", "gpt-x"));
  UsageRecord listed = unpriced_row("l", "gpt-x");
  listed.cost = 1.0;
  listed.cost_source = CostSource::Listed;
  listed.api_equivalent = true;
  put(listed);
  UsageRecord reported = unpriced_row("r", "gpt-x");
  reported.cost = 9.0;
  reported.cost_source = CostSource::Reported;
  put(reported);

  // The id is padded with a no-break space as well as a plain space and a tab, so trimming has to
  // cover more than ASCII. Leaving out one price while giving the other stores the missing one as
  // 0.
  auto rows = set_price_command(app, " \u00a0gpt-x\t", 2.5, std::nullopt);
  ASSERT_TRUE(rows) << rows.error();
  Json row = view_row(*rows, "gpt-x");
  EXPECT_EQ(row["price"]["input"], 2.5);
  EXPECT_EQ(row["price"]["output"], 0.0);
  EXPECT_NEAR(row["price"]["set_at"].get<double>(), std::time(nullptr), 5);
  EXPECT_EQ(row["unpriced_calls"], 0);
  EXPECT_EQ(by_id("u").cost_source, CostSource::Computed);
  // 1000 input tokens at 2.5 dollars per million cost 0.0025; the output tokens add nothing at
  // price 0.
  EXPECT_NEAR(*by_id("u").cost, 1000 * 2.5 / 1e6, 1e-15);
  // A list price gives way to the user's price, while a cost that was reported with the call stays
  // at 9.0. The API-equivalent mark survives repricing.
  EXPECT_EQ(by_id("l").cost_source, CostSource::Computed);
  EXPECT_TRUE(by_id("l").api_equivalent);
  EXPECT_EQ(by_id("r").cost, 9.0);

  // Zero is a real price: the rows become computed at no cost, not unpriced.
  auto zero = set_price_command(app, "gpt-x", 0.0, 0.0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(*by_id("u").cost, 0.0);
  EXPECT_EQ(by_id("u").cost_source, CostSource::Computed);

  // Two empty prices mean removal. This id has no provider part and so no list price to fall back
  // on, which leaves "u" and "l" without a cost; the reported row is not counted.
  auto removed = set_price_command(app, "gpt-x", std::nullopt, std::nullopt);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(view_row(*removed, "gpt-x")["price"].is_null());
  EXPECT_EQ(by_id("u").cost_source, CostSource::Unpriced);
  EXPECT_FALSE(by_id("u").cost);
  EXPECT_EQ(view_row(*removed, "gpt-x")["unpriced_calls"], 2);
}

TEST_F(PriceViewTest, RemovingAPriceFallsBackToTheListPrice) {
  put(unpriced_row("u", "anthropic::claude-opus-4-5"));
  ASSERT_TRUE(set_price_command(app, "anthropic::claude-opus-4-5", 1.0, 1.0));
  auto rows = set_price_command(app, "anthropic::claude-opus-4-5", std::nullopt, std::nullopt);
  ASSERT_TRUE(rows);
  EXPECT_EQ(by_id("u").cost_source, CostSource::Listed);
  EXPECT_EQ(by_id("u").price_as_of, "2026-11-07");
  // Comparing the whole text also pins the key order and the explicit null for the removed price.
  EXPECT_EQ((*rows)[0].dump(), R"({"model":"anthropic::claude-opus-4-5","price":null,)"
                               R"("list":{"input":5.0,"output":25.0,"cache_read":0.5,)"
                               R"("source":"list","as_of":"2026-11-07"},"unpriced_calls":0})");
}

TEST_F(PriceViewTest, BadInputIsRefusedAndChangesNothing) {
  set(kPricesKey, Json::parse(R"({"keep":{"input":1,"output":1,"set_at":5}})"));
  // NaN compares false with everything, so a check for "less than zero" alone would let it
  // through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string model;
    std::optional<double> input, output;
    const char* error;
  };
  // Has to outlive the cases, which keep only pointers into this string.
  const std::string kPrices =
      "Prices must be numbers of zero or more (US dollars per million tokens).";
  const std::vector<Case> cases = {
      {"  ", 1.0, 1.0, "Enter a model id."},
      {"m", -1.0, std::nullopt, kPrices.c_str()},
      {"m", std::nullopt, inf, kPrices.c_str()},
      {"m", nan, 1.0, kPrices.c_str()},
  };
  for (const Case& c : cases) {
    auto result = set_price_command(app, c.model, c.input, c.output);
    ASSERT_FALSE(result) << c.model;
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_EQ(store::setting(*app.db, kPricesKey)->dump(),
            R"({"keep":{"input":1,"output":1,"set_at":5}})");
  // Negative zero equals zero and therefore passes the check for negative prices.
  EXPECT_TRUE(set_price_command(app, "m", -0.0, 1.0));
}

TEST_F(PriceViewTest, UnreadableStoredPricesAreNotOverwritten) {
  // Three kinds of damage: a price of the wrong type, JSON of the wrong shape, and text that is
  // not JSON. Writing a new price over any of them would lose what the user had stored.
  for (const char* stored : {R"({"a":{"input":"x","output":1}})", "[1,2]", "not json"}) {
    raw_setting(kPricesKey, stored);
    auto result = set_price_command(app, "m", 1.0, 1.0);
    ASSERT_FALSE(result) << stored;
    EXPECT_NE(result.error().find("usage_prices"), std::string::npos);
    auto db = app.db->lock();
    // Reads the column directly, as one of the texts cannot be parsed as JSON.
    auto text = db->prepare("SELECT value FROM settings WHERE key = 'usage_prices'");
    ASSERT_TRUE(text && *text->step());
    EXPECT_EQ(*text->text(0), stored);
  }
}

TEST_F(PriceViewTest, StoredNullOrEmptyPricesAreNoPrices) {
  for (const char* stored : {"null", "{}"}) {
    raw_setting(kPricesKey, stored);
    ASSERT_TRUE(set_price_command(app, "m", 1.0, 2.0)) << stored;
    EXPECT_EQ(store::setting(*app.db, kPricesKey)->at("m").at("output"), 2.0) << stored;
  }
}

// The view joins models seen in usage with models that merely have a user price, and leaves out
// those with local calls alone.
TEST_F(PriceViewTest, ViewListsUserPricedAndNonLocalModels) {
  UsageRecord local = unpriced_row("local", "llama3");
  local.cost = 0.0;
  local.cost_source = CostSource::Local;
  put(local);
  put(unpriced_row("k", "kimi::kimi-k2"));
  set(kPricesKey, Json::parse(R"({"never-used":{"input":1,"output":2}})"));
  {
    std::lock_guard lock(pricing::memory().mutex);
    pricing::memory().list = std::make_shared<const pricing::OrCache>(
        pricing::OrCache{.fetched_at = 1'700'000'000,
                         .models = {{.id = "moonshotai/kimi-k2", .input = 0.6, .output = 2.5}}});
  }
  auto rows = prices_command(app);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0]["model"], "kimi::kimi-k2");
  EXPECT_EQ((*rows)[0]["list"]["source"], "openrouter");
  EXPECT_TRUE((*rows)[0]["list"]["cache_read"].is_null());
  // Viewing prices does not reprice: a list price is shown, yet the stored row still counts as
  // unpriced.
  EXPECT_EQ((*rows)[0]["unpriced_calls"], 1);
  EXPECT_EQ((*rows)[1]["model"], "never-used");
  EXPECT_EQ((*rows)[1]["unpriced_calls"], 0);

  // Switching the lookup off hides the OpenRouter price from the view and stores a JSON false.
  auto off = set_lookup_command(app, false);
  ASSERT_TRUE(off);
  EXPECT_TRUE((*off)[0]["list"].is_null());
  EXPECT_EQ(store::setting(*app.db, kLookupKey), Json(false));
  EXPECT_EQ(by_id("k").cost_source, CostSource::Unpriced);

  auto on = set_lookup_command(app, true); // reprices from the cached list
  ASSERT_TRUE(on);
  EXPECT_EQ(by_id("k").cost_source, CostSource::Openrouter);
  EXPECT_EQ((*on)[0]["unpriced_calls"], 0);
}

} // namespace
} // namespace usage::test
