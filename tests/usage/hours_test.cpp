// The summary read from the per-hour totals against the same summary worked out
// row by row, over stores that recording, repricing, edits, deletions, odd
// values and older files leave behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "fixture.h"
#include "usage/summary.h"

namespace usage::test {
namespace {

constexpr std::int64_t kNow = 1'797'422'400 + 1234; // 2026-12-16 12:20:34 UTC
constexpr std::int64_t kDay = 86'400;

// The summary straight from the rows, step by step as the totals are defined.
Summary row_by_row(const std::vector<UsageRecord>& all, LocalNow now) {
  auto date = [](std::int64_t unix) {
    std::time_t t = unix;
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  };
  // Adding the offset first lets gmtime_r give local dates without the time zone of the machine.
  const std::int64_t local = now.unix + now.utc_offset;
  const std::string today = date(local);
  std::time_t t = local;
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Counts back to Monday, with Sunday as the last day of the week. 2026-12-16 is a Wednesday,
  // tm_wday 3, so (3 + 6) % 7 = 2 days back is the 14th.
  const std::string monday = date(local - ((tm.tm_wday + 6) % 7) * kDay);
  // Rows with an earlier day are left out of everything below. Dates are padded with zeros, so
  // comparing them as text puts them in calendar order.
  const std::string first = date(local - 35 * kDay);
  std::vector<UsageRecord> rows;
  for (const UsageRecord& r : all)
    if (r.day >= first) rows.push_back(r);
  std::stable_sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.at < b.at; });
  auto totals = [&](auto keep) {
    std::vector<UsageRecord> picked;
    for (const UsageRecord& r : rows)
      if (keep(r)) picked.push_back(r);
    return Totals::from_rows(picked);
  };
  Summary s{.today = totals([&](auto& r) { return r.day == today; }),
            .week = totals([&](auto& r) { return r.day >= monday; })};
  std::map<std::pair<std::string, std::string>, std::vector<UsageRecord>> groups;
  // Models cover the last 168 hours by timestamp, first second included, whereas today, week and
  // days go by the day stored in the row.
  for (const UsageRecord& r : rows)
    if (r.at >= now.unix - 7 * kDay) groups[{r.provider, r.model}].push_back(r);
  for (auto& [key, picked] : groups)
    s.models.push_back({key.first, key.second, Totals::from_rows(picked)});
  // Highest spend first, with API equivalents counted in, then most tokens. The sort is stable, so
  // remaining ties keep the map's order of provider and model.
  std::stable_sort(s.models.begin(), s.models.end(), [](auto& a, auto& b) {
    double sa = a.totals.cost + a.totals.api_equivalent;
    double sb = b.totals.cost + b.totals.api_equivalent;
    if (sa != sb) return sa > sb;
    return a.totals.tokens > b.totals.tokens;
  });
  // Goes from 13 days ago to today; a day without rows still gets an entry with zero totals.
  for (int i = 13; i >= 0; --i) {
    const std::string day = date(local - i * kDay);
    s.days.push_back({day, totals([&](auto& r) { return r.day == day; })});
  }
  return s;
}

// Equal but for the rounding of sums taken in another order.
void expect_same(const Json& fast, const Json& slow, const std::string& at) {
  if (fast.is_number_float() || slow.is_number_float()) {
    const double a = fast.get<double>(), b = slow.get<double>();
    // The tolerance is relative to the larger value, so a zero matches nothing but another zero.
    EXPECT_LE(std::abs(a - b), 1e-12 * std::max(std::abs(a), std::abs(b))) << at;
  } else if (fast.is_structured()) {
    // Equal sizes are checked first: the loop over the keys of one object then also proves that
    // the other has no extra ones.
    ASSERT_EQ(fast.size(), slow.size()) << at << "\n" << fast.dump() << "\n" << slow.dump();
    if (fast.is_array())
      for (std::size_t i = 0; i < fast.size(); ++i)
        expect_same(fast[i], slow[i], fmt::format("{}[{}]", at, i));
    else
      for (auto& [key, value] : fast.items())
        expect_same(value, slow.at(key), at + "." + key);
  } else {
    EXPECT_EQ(fast, slow) << at;
  }
}

class HoursTest : public UsageTest {
protected:
  // Raw SQL goes past insert, so the totals per hour can follow such changes only through the
  // database's triggers.
  void exec(const std::string& sql) {
    auto db = app.db->lock();
    ASSERT_TRUE(db->exec(sql)) << sql;
  }
  void reopen() {
    // Lets go of the old connection before the folder is opened again, which runs the table setups
    // once more.
    app.db.reset();
    auto connection = store::open(dir.path(), shell::table_setups());
    ASSERT_TRUE(connection) << connection.error();
    app.db = std::make_shared<store::Db>(std::move(*connection));
  }
  void expect_equal_summaries(const std::string& store) {
    const std::vector<UsageRecord> all = all_rows();
    // Besides plain UTC: at +14 hours the local date is already the 17th, at -11 hours it is 01:20
    // on the 16th, kNow - 1234 is noon sharp, so the seven days start on a full hour, and five
    // days later is a Monday, where the week is just today.
    for (LocalNow now : {LocalNow{kNow, 0}, LocalNow{kNow, 14 * 3600}, LocalNow{kNow, -11 * 3600},
                         LocalNow{kNow - 1234, 0}, LocalNow{kNow + 5 * kDay, 3600}}) {
      auto db = app.db->lock();
      auto fast = summary_db(*db, now);
      ASSERT_TRUE(fast) << fast.error();
      expect_same(to_json(*fast), to_json(row_by_row(all, now)),
                  fmt::format("{} at {}{:+}", store, now.unix, now.utc_offset));
    }
  }
  // Rows of every kind, spread over 40 days around now, some in the hour the
  // seven days start in and one on its first second.
  void record_mixed(int count) {
    const CostSource sources[] = {CostSource::Local,  CostSource::Reported,   CostSource::Computed,
                                  CostSource::Listed, CostSource::Openrouter, CostSource::Unpriced};
    for (int i = 0; i < count; ++i) {
      // Every fifth row lands shortly before the seven days begin. With i = 570 it is 1230 seconds
      // before, at 12:00:04, in the same hour as the start at 12:20:34 but too early to count, so
      // that hour's total cannot be used whole. The other rows step back 7919 seconds each and
      // wrap around after 40 days.
      const std::int64_t at = i == 0       ? kNow - 7 * kDay
                              : i % 5 == 0 ? kNow - 7 * kDay + (i % 3600) - 1800
                                           : kNow - (i * 7919L) % (40 * kDay);
      const CostSource source = sources[i % 6];
      UsageRecord r{.id = fmt::format("r{}", i),
                    .at = at,
                    .day = fmt::format("2026-12-{:02}", 1 + (at / kDay) % 28),
                    .source = "chat",
                    .provider = i % 7 == 0 ? "q" : "p",
                    .model = fmt::format("m{}", i % 4),
                    .input = static_cast<std::uint64_t>(100 + i),
                    .output = static_cast<std::uint64_t>(i % 9),
                    .cost_source = source,
                    .api_equivalent = i % 11 == 0,
                    .price_as_of = i % 2 ? "2026-11-07" : "2026-12-18"};
      // Multiples of 1/1024 are exact in binary, so these costs add up without rounding in
      // whatever order. Every thirteenth row keeps a priced source but has no cost.
      if (source != CostSource::Unpriced && i % 13 != 0) r.cost = (i % 17) / 1024.0;
      // Comes last so that local rows cost zero even where the line above skipped them, as with i
      // = 0.
      if (source == CostSource::Local) r.cost = 0;
      put(r);
    }
  }
};

TEST_F(HoursTest, SummariesEqualTheRowByRowSumsOnEveryStore) {
  expect_equal_summaries("empty");

  record_mixed(600);
  expect_equal_summaries("recorded");

  // Repricing writes a row again under its id; edits and deletions follow.
  for (UsageRecord r : all_rows())
    if (r.cost_source == CostSource::Unpriced && r.id.size() % 2 == 0) {
      // The length test picks ids with one or three digits, so r5 gets a price and r11 stays
      // unpriced.
      r.cost_source = CostSource::Listed;
      r.cost = 3 / 1024.0;
      r.price_as_of = "2026-12-20";
      put(r);
    }
  expect_equal_summaries("repriced");
  // Both the provider and the hour change, so each row must leave one total and enter another. r0
  // sat on the first second of the seven days and now falls before it.
  exec("UPDATE usage SET provider = 'moved', at = at - 3600 WHERE id IN ('r3', 'r10', 'r0')");
  // Leaves a priced source without a cost, which must not keep the old amount in the total.
  exec("UPDATE usage SET cost = NULL WHERE id = 'r4'");
  exec("DELETE FROM usage WHERE id IN ('r1', 'r2', 'r5', 'r6')");
  expect_equal_summaries("edited");

  // Values the reader maps: negative counts, an unknown source, a flag of 2.
  exec("INSERT INTO usage(id, at, day, source, provider, model, input, output, cost, cost_source, "
       "api_equivalent) VALUES ('odd1', " +
       std::to_string(kNow - 60) +
       ", '2026-12-16', 's', "
       "'p', 'm0', -5, 7, 0.5, 'barter', 2), ('odd2', " +
       std::to_string(kNow - 120) + ", '2026-12-16', 's', 'p', 'm0', 3, -1, NULL, 'reported', 0)");
  expect_equal_summaries("odd values");

  // A folder from before the totals: they are worked out once at open.
  exec("DROP TABLE usage_hours; DROP TRIGGER usage_hours_insert; DROP TRIGGER "
       "usage_hours_replace; DROP TRIGGER usage_hours_update; DROP TRIGGER usage_hours_delete");
  record_mixed(50); // rewrites r0..r49 with no totals kept
  // Opening must build the totals and their triggers again from the rows alone, including those
  // just rewritten.
  reopen();
  expect_equal_summaries("older folder");
}

// Near 1e6 neighbouring doubles are about 1.2e-10 apart, so 1e6 + 0.001 - 1e6 does not give back
// exactly 0.001. The exact comparison below therefore fails if a deletion just subtracts the cost
// from a running sum.
TEST_F(HoursTest, TakingOutAPricedRowLeavesNoRoundingBehind) {
  UsageRecord big{.id = "big",
                  .at = kNow - 60,
                  .day = "2026-12-16",
                  .source = "chat",
                  .provider = "p",
                  .model = "m",
                  .input = 1,
                  .output = 1,
                  .cost = 1e6,
                  .cost_source = CostSource::Reported};
  // A copy shares the hour, provider and model, so both costs go into the same total.
  UsageRecord small = big;
  small.id = "small";
  small.cost = 0.001;
  put(big);
  put(small);
  exec("DELETE FROM usage WHERE id = 'big'");
  auto db = app.db->lock();
  auto summary = summary_db(*db, {kNow, 0});
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->today.cost, 0.001);
  EXPECT_EQ(summary->today.calls, 1u);
}

} // namespace
} // namespace usage::test
