/*
 * Runs the price list download against a local fake server and checks when a request goes out,
 * what is cached and which rows get a price. An environment guard points the base URL at that
 * server, and the fetches run as tasks on the fixture's runtime. Tests therefore call wait_idle
 * before they look at request counts, the cache file or the rows. Whether a fetch starts depends
 * on process-wide state, namely a running fetch, the last failure and the list in memory, as well
 * as on the age of the cache file.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <thread>

#include "core/rt.h"
#include "fixture.h"
#include "support/fake_server.h"
#include "usage/fetch.h"
#include "usage/prices.h"
#include "usage/record.h"

namespace usage::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPath = "/api/v1/models";

// Prices are US dollars per token, written as strings. The second model has more digits than are
// kept and no cache price; the third has a negative price and must be dropped.
Json models_answer() {
  return Json::parse(R"({"data":[
    {"id":"moonshotai/kimi-k2","pricing":{"prompt":"0.0000006","completion":"0.0000025",
                                          "input_cache_read":"0.00000015"}},
    {"id":"openai/gpt-9","pricing":{"prompt":"0.0000001234567891","completion":"0.000002"}},
    {"id":"x/broken","pricing":{"prompt":"-1","completion":"0"}}
  ]})");
}

class FetchTest : public UsageTest {
protected:
  void SetUp() override {
    UsageTest::SetUp();
    set("providers", vendor_providers());
    // Gives recording a way to start a fetch; startup_pricing gets its spawner as an argument
    // instead.
    set_spawner([this](Task task) { return runtime.spawn(std::move(task)); });
  }
  void TearDown() override {
    // A fetch still running would write to the flags and the list after the base class had reset
    // them, and so disturb the next test.
    runtime.wait_idle();
    UsageTest::TearDown();
  }
  std::size_t requests() { return server.count("GET", std::string(kPath)); }
  std::string cache_text() { return support::read_file(pricing::cache_path(dir.path())); }
  // Changes the file but not the list in memory, so a test that has already fetched calls
  // reset_fetch_state first. The doubled braces are fmt's escape for single ones.
  void write_cache_at(std::int64_t fetched_at) {
    support::write_file(pricing::cache_path(dir.path()),
                        fmt::format(R"({{"fetched_at":{},"models":[]}})", fetched_at));
  }
  static std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

  support::FakeServer server;
  support::EnvGuard base{std::string(pricing::kOpenRouterBaseEnv), server.url()};
  rt::Runtime runtime;
};

TEST_F(FetchTest, FetchWritesTheCacheAndRepricesUnpricedRows) {
  server.on("GET", std::string(kPath), support::Reply::json(models_answer()));
  put(unpriced_row("k", "kimi::kimi-k2", 1000, 500, 400));
  startup_pricing(app, [this](Task task) { return runtime.spawn(std::move(task)); });
  runtime.wait_idle();
  EXPECT_EQ(requests(), 1u);
  EXPECT_FALSE(pricing::FETCHING);

  auto file = pricing::parse_cache(cache_text());
  ASSERT_TRUE(file);
  EXPECT_NEAR(file->fetched_at, now(), 5);
  // Three models came in; the one with the negative price is gone.
  ASSERT_EQ(file->models.size(), 2u);
  // Per token becomes per million tokens: 0.0000006 * 1e6 = 0.6.
  EXPECT_EQ(file->models[0].input, 0.6);
  EXPECT_EQ(file->models[0].output, 2.5);
  EXPECT_EQ(file->models[0].cache_read, 0.15);
  // 0.0000001234567891 * 1e6 = 0.1234567891, which is rounded to 0.123457.
  EXPECT_EQ(file->models[1].input, 0.123457);
  EXPECT_FALSE(file->models[1].cache_read);
  EXPECT_FALSE(std::filesystem::exists(pricing::cache_path(dir.path()).string() + ".tmp"));

  UsageRecord row = all_rows()[0];
  EXPECT_EQ(row.cost_source, CostSource::Openrouter);
  EXPECT_EQ(row.price_as_of, pricing::local_date(now()));
  // Cached tokens are part of the input, so 1000 - 400 = 600 are charged at the full input price.
  // The sum is (1250 + 60 + 360) / 1e6 = 0.00167 dollars.
  EXPECT_NEAR(*row.cost, (500 * 2.5 + 400 * 0.15 + 600 * 0.6) / 1e6, 1e-15);

  fetch_openrouter(app); // the new list is fresh
  runtime.wait_idle();
  EXPECT_EQ(requests(), 1u);
}

TEST_F(FetchTest, SimultaneousCallsStartOneFetch) {
  // The slow answer keeps the first fetch in flight while the other threads call. Without it a
  // finished fetch could leave a fresh cache, and that would hold the others back instead of the
  // FETCHING flag.
  server.on("GET", std::string(kPath), support::Reply::json(models_answer()).wait(300ms));
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([this] { fetch_openrouter(app); });
  for (auto& t : callers)
    t.join();
  runtime.wait_idle();
  EXPECT_EQ(requests(), 1u);
}

TEST_F(FetchTest, FreshCacheBlocksAFetchForADay) {
  server.on("GET", std::string(kPath), support::Reply::json(models_answer()));
  write_cache_at(now() - 23 * 3600);
  fetch_openrouter(app);
  runtime.wait_idle();
  EXPECT_EQ(requests(), 0u);

  reset_fetch_state();
  // Exactly 24 hours old already counts as stale, where 23 hours did not.
  write_cache_at(now() - 24 * 3600);
  fetch_openrouter(app);
  runtime.wait_idle();
  EXPECT_EQ(requests(), 1u);

  reset_fetch_state();
  write_cache_at(0);
  fetch_openrouter(app);
  runtime.wait_idle();
  EXPECT_EQ(requests(), 2u);
}

TEST_F(FetchTest, UnusableAnswersChangeNothingAndBlockForAnHour) {
  // In order: an error status with a good body, text that is not JSON, no data field, data that is
  // not an array, and a list whose one model has an unusable price.
  const std::vector<support::Reply> answers = {
      support::Reply::json(models_answer(), 404),
      support::Reply::text("not json"),
      support::Reply::json(Json::parse(R"({"models":[]})")),
      support::Reply::json(Json::parse(R"({"data":{}})")),
      support::Reply::json(Json::parse(R"({"data":[{"id":"a","pricing":{"prompt":"-1"}}]})")),
  };
  // Older than a day, so the age of the cache does not stop the requests below.
  const auto written_at = now() - 30 * 3600;
  write_cache_at(written_at);
  const std::string before = cache_text();
  std::size_t sent = 0;
  for (const support::Reply& answer : answers) {
    // Clears the failure of the previous round, which would otherwise block this one for an hour.
    reset_fetch_state();
    server.on("GET", std::string(kPath), answer);
    fetch_openrouter(app);
    runtime.wait_idle();
    EXPECT_EQ(requests(), ++sent);
    EXPECT_EQ(cache_text(), before);
    EXPECT_NEAR(pricing::LAST_FAILURE.load(), now(), 5);
    // A failed fetch leaves the old list in use, with its old date.
    EXPECT_EQ(pricing::cached(dir.path())->fetched_at, written_at);

    fetch_openrouter(app); // within the hour after a failure
    runtime.wait_idle();
    EXPECT_EQ(requests(), sent);
  }
  // The block lasts 3600 seconds: a failure 3599 seconds ago still holds, one 3600 seconds ago
  // does not.
  pricing::LAST_FAILURE = now() - 3599;
  fetch_openrouter(app);
  runtime.wait_idle();
  EXPECT_EQ(requests(), sent);
  pricing::LAST_FAILURE = now() - 3600;
  fetch_openrouter(app);
  runtime.wait_idle();
  EXPECT_EQ(requests(), sent + 1);
}

// The start-up pass runs on a task with a connection of its own, so the
// application's connection stays free for the first page meanwhile.
TEST_F(FetchTest, StartUpPricingLeavesTheApplicationsConnectionFree) {
  set(kLookupKey, false);
  set(kPricesKey, Json::parse(R"({"mine::m":{"input":1,"output":1}})"));
  put(unpriced_row("u", "mine::m"));
  auto spawner = [this](Task task) { return runtime.spawn(std::move(task)); };
  // Lives outside the block because the future of std::async waits for its task when destroyed.
  // Declared next to the lock, it would wait while the lock was still held, and a start-up pass in
  // need of that lock would hang the test.
  std::future<void> priced;
  {
    auto held = app.db->lock();
    priced = std::async(std::launch::async, [&] {
      startup_pricing(app, spawner);
      runtime.wait_idle();
    });
    // If the pass did need the application's connection, this would time out and fail; the block
    // then ends, frees the lock and lets the task finish.
    EXPECT_EQ(priced.wait_for(10s), std::future_status::ready);
  }
  priced.wait();
  EXPECT_EQ(all_rows().at(0).cost_source, CostSource::Computed);
}

TEST_F(FetchTest, LookupSwitchGovernsStartUpAndRecording) {
  server.on("GET", std::string(kPath), support::Reply::json(models_answer()));
  put(unpriced_row("k", "kimi::kimi-k2"));
  auto spawner = [this](Task task) { return runtime.spawn(std::move(task)); };

  set(kLookupKey, false);
  startup_pricing(app, spawner);
  record(app, {.model = "kimi::kimi-k2", .input = 1, .output = 1});
  runtime.wait_idle();
  EXPECT_EQ(requests(), 0u);

  set(kLookupKey, "false"); // a string leaves the lookup on
  startup_pricing(app, spawner);
  runtime.wait_idle();
  EXPECT_EQ(requests(), 1u);
  // One download prices both rows, the one put in directly and the one recorded while the lookup
  // was off.
  for (const UsageRecord& row : all_rows())
    EXPECT_EQ(row.cost_source, CostSource::Openrouter);
}

TEST_F(FetchTest, UnpricedCallOfACoveredVendorStartsAFetch) {
  server.on("GET", std::string(kPath), support::Reply::json(models_answer()));
  record(app, {.model = "groq::some-model", .input = 1, .output = 1});
  // This provider's host is eu.api.openai.com, which does not count as OpenAI's own, so the call
  // starts no fetch.
  record(app, {.model = "proxy::gpt-4o", .input = 1, .output = 1});
  runtime.wait_idle();
  EXPECT_EQ(requests(), 0u);
  // The base URL of this provider has spaces around it and capitals in the host, and is still
  // recognised.
  record(app, {.model = "oai::gpt-9", .input = 1'000'000, .output = 0});
  runtime.wait_idle();
  EXPECT_EQ(requests(), 1u);
  auto rows = all_rows();
  // Rows of the same second come in id order, not in the order of recording, so the row is looked
  // up by its model.
  auto gpt9 = std::find_if(rows.begin(), rows.end(),
                           [](const UsageRecord& r) { return r.model == "oai::gpt-9"; });
  ASSERT_NE(gpt9, rows.end());
  EXPECT_EQ(gpt9->cost_source, CostSource::Openrouter);
  EXPECT_NEAR(*gpt9->cost, 0.123457, 1e-12);
}

} // namespace
} // namespace usage::test
