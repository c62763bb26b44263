/*
 * Checks how usage rows become the totals, model rows, day rows and labels of a summary. Most
 * tests store rows around a fixed Wednesday and call summary_db with that time and a UTC offset,
 * so the results do not depend on the clock. Rows are selected in two ways: today, the week and
 * the day rows go by the stored day, while the model rows go by the time of the call. The last two
 * tests feed the totals and the label directly, without a database.
 */
#include <gtest/gtest.h>

#include "fixture.h"
#include "usage/summary.h"

namespace usage::test {
namespace {

constexpr std::int64_t kWednesdayNoon = 1'797'422'400; // 2026-12-16 12:00 UTC
constexpr std::int64_t kHour = 3600;

// The day is passed separately from the time, so a caller must keep the two in step. Each row has
// 150 tokens, which the expected labels build on. Only listed rows get a price date here.
UsageRecord priced(std::string id, std::int64_t at, std::string day, std::string model, double cost,
                   CostSource source = CostSource::Reported) {
  return UsageRecord{.id = std::move(id),
                     .at = at,
                     .day = std::move(day),
                     .source = "chat",
                     .provider = "P",
                     .model = std::move(model),
                     .input = 100,
                     .output = 50,
                     .cost = cost,
                     .cost_source = source,
                     .price_as_of = source == CostSource::Listed ? "2026-11-07" : ""};
}

class SummaryTest : public UsageTest {
protected:
  Summary summary(std::int64_t now = kWednesdayNoon, std::int64_t offset = 0) {
    auto db = app.db->lock();
    auto result = summary_db(*db, {.unix = now, .utc_offset = offset});
    EXPECT_TRUE(result) << result.error();
    return result ? *result : Summary{};
  }
};

TEST_F(SummaryTest, EmptyTableGivesZeroTotalsAndFourteenDays) {
  Summary s = summary();
  EXPECT_EQ(s.today.label, "$0 · 0 tok");
  EXPECT_EQ(s.today.estimate_note, "");
  EXPECT_EQ(s.week.calls, 0u);
  EXPECT_TRUE(s.models.empty());
  ASSERT_EQ(s.days.size(), 14u);
  // The range includes both ends: 3 to 16 December is fourteen days, and days without calls still
  // get a row.
  EXPECT_EQ(s.days.front().day, "2026-12-03");
  EXPECT_EQ(s.days.back().day, "2026-12-16");
  for (const DayRow& d : s.days)
    EXPECT_EQ(d.totals.label, "$0 · 0 tok");
  // The first 22 characters pin the start of the key order.
  EXPECT_EQ(to_json(s).dump().substr(0, 22), R"({"today":{"input":0,"o)");
}

TEST_F(SummaryTest, SelectsTodayWeekModelsAndDays) {
  put(priced("today", kWednesdayNoon - kHour, "2026-12-16", "m1", 1.0));
  put(priced("monday", kWednesdayNoon - 2 * 24 * kHour, "2026-12-14", "m1", 0.5));
  put(priced("sunday", kWednesdayNoon - 3 * 24 * kHour, "2026-12-13", "m2", 0.25));
  // 6 days 23 hours ago is inside the 7-day window; 7 days and a minute is not.
  put(priced("inside", kWednesdayNoon - 7 * 24 * kHour + kHour, "2026-12-09", "m3", 0.1));
  put(priced("outside", kWednesdayNoon - 7 * 24 * kHour - 60, "2026-12-09", "m4", 0.1));
  put(priced("old", kWednesdayNoon - 40 * 24 * kHour, "2026-11-06", "m5", 7.0));

  Summary s = summary();
  EXPECT_EQ(s.today.calls, 1u);
  EXPECT_EQ(s.today.cost, 1.0);
  // The week starts on Monday the 14th, so Sunday's row is left out although it is only three days
  // old. Two calls of 150 tokens give the 300 in the label.
  EXPECT_EQ(s.week.calls, 2u); // Monday and today
  EXPECT_EQ(s.week.label, "$1.50 · 300 tok");
  std::vector<std::string> models;
  for (const ModelRow& m : s.models)
    models.push_back(m.model);
  // Ordered by cost: 1.5, 0.25, 0.1. "m4" is missing because its call lies a minute outside the
  // window, even though it shares its day with "m3".
  EXPECT_EQ(models, (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(s.models[0].totals.calls, 2u);
  // Index 13 is today, so 11 is two days back and 6 is seven days back.
  EXPECT_EQ(s.days[13].totals.calls, 1u);
  EXPECT_EQ(s.days[11].day, "2026-12-14");
  EXPECT_EQ(s.days[6].day, "2026-12-09");
  EXPECT_EQ(s.days[6].totals.calls, 2u); // both rows of that day, whatever their time
}

TEST_F(SummaryTest, OnMondayTheWeekIsToday) {
  const std::int64_t monday = kWednesdayNoon - 2 * 24 * kHour;
  put(priced("sunday", monday - 24 * kHour, "2026-12-13", "m", 1.0));
  put(priced("monday", monday, "2026-12-14", "m", 2.0));
  Summary s = summary(monday);
  EXPECT_EQ(s.week.calls, 1u);
  EXPECT_EQ(s.week.cost, s.today.cost);
  // Noon UTC on Monday is 02:00 on Tuesday at this offset, and the row's stored day is still the
  // 14th.
  EXPECT_EQ(summary(monday, 14 * kHour).today.calls, 0u); // already Tuesday at UTC+14
}

TEST_F(SummaryTest, ModelsSortByMoneyThenTokensAndSplitByProvider) {
  auto add = [&](std::string id, std::string provider, std::string model, double cost,
                 std::uint64_t input, CostSource source = CostSource::Reported) {
    UsageRecord r =
        priced(std::move(id), kWednesdayNoon - kHour, "2026-12-16", std::move(model), cost, source);
    r.provider = std::move(provider);
    r.input = input;
    // An unpriced row has no cost at all; leaving the 0 in place would make it a known cost of
    // nothing.
    if (source == CostSource::Unpriced) r.cost.reset();
    put(r);
  };
  add("a", "A", "same", 1.0, 10);
  add("b", "B", "same", 1.0, 500); // equal money, more tokens first
  add("c", "C", "unpriced", 0, 9'000, CostSource::Unpriced);
  add("d", "D", "dear", 2.0, 1);
  std::vector<std::string> order;
  for (const ModelRow& m : summary().models)
    order.push_back(m.provider + "/" + m.model);
  // The unpriced model comes last despite its 9,000 input tokens, because money is compared first.
  // The name "same" stays two rows, one for each provider.
  EXPECT_EQ(order, (std::vector<std::string>{"D/dear", "B/same", "A/same", "C/unpriced"}));
}

TEST_F(SummaryTest, TotalsCountEstimatesApiEquivalentAndUnpriced) {
  std::vector<UsageRecord> rows = {
      priced("a", 1, "d", "m", 0.5, CostSource::Openrouter),
      priced("b", 2, "d", "m", 0.25, CostSource::Openrouter),
      priced("c", 3, "d", "m", 1.0, CostSource::Listed),
      priced("d", 4, "d", "m", 3.0, CostSource::Reported),
      priced("e", 5, "d", "m", 0.0, CostSource::Local),
  };
  // Rows at OpenRouter prices carry a date too, and the shared one lets both calls fall into a
  // single part of the note.
  rows[0].price_as_of = rows[1].price_as_of = "2026-12-18";
  rows[3].api_equivalent = true;
  rows.push_back(unpriced_row("f", "m", 100, 50));
  Totals t = Totals::from_rows(rows);
  EXPECT_EQ(t.calls, 6u);
  // 0.5, 0.25 and 1.0, plus 0 for the local call. The 3.0 of the API-equivalent row is kept apart,
  // so it never looks like money spent.
  EXPECT_EQ(t.cost, 1.75);
  EXPECT_EQ(t.api_equivalent, 3.0);
  EXPECT_EQ(t.unpriced, 1u);
  // The two OpenRouter rows and the listed one. Reported and local costs are known, so they do not
  // add to the "≈" in the label.
  EXPECT_EQ(t.estimated, 3u);
  EXPECT_EQ(t.tokens, t.input + t.output);
  EXPECT_EQ(t.estimate_note, "2 calls at OpenRouter prices as of 2026-12-18; "
                             "1 call at list prices as of 2026-11-07");
  EXPECT_EQ(t.label, "≈$1.75 · $3.00 API-equivalent · 900 tok · price not set");
}

TEST(Labels, FollowTheMoneyAndTokenRules) {
  struct Case {
    double cost, api;
    std::uint64_t unpriced, estimated, tokens;
    const char* label;
  };
  // A zero cost is shown as "$0" only when nothing else explains it: an unpriced call or an
  // API-equivalent amount takes its place. Amounts under a cent get four decimals, and those too
  // small for that become "<$0.0001". The unit for tokens is picked before rounding, so 999,999 is
  // still "1000.0k" and "M" starts at exactly one million.
  const std::vector<Case> cases = {
      {0, 0, 3, 0, 800, "800 tok · price not set"},
      {0, 0, 0, 0, 800, "$0 · 800 tok"},
      {1.5, 0, 0, 0, 12'345, "$1.50 · 12.3k tok"},
      {1.5, 0, 0, 1, 12'345, "≈$1.50 · 12.3k tok"},
      {0.004, 0, 0, 0, 999, "$0.0040 · 999 tok"},
      {0.00002, 0, 0, 0, 20, "<$0.0001 · 20 tok"},
      {0.01, 0, 0, 0, 1'000, "$0.01 · 1.0k tok"},
      {0.5, 3.25, 1, 0, 2'500'000, "$0.50 · $3.25 API-equivalent · 2.5M tok · price not set"},
      {0, 2, 0, 0, 1'200, "$2.00 API-equivalent · 1.2k tok"},
      {0, 0, 0, 0, 999'999, "$0 · 1000.0k tok"},
      {0, 0, 0, 0, 1'000'000, "$0 · 1.0M tok"},
  };
  for (const Case& c : cases) {
    Totals t{.tokens = c.tokens,
             .cost = c.cost,
             .unpriced = c.unpriced,
             .api_equivalent = c.api,
             .estimated = c.estimated};
    EXPECT_EQ(Totals::make_label(t), c.label);
  }
}

} // namespace
} // namespace usage::test
