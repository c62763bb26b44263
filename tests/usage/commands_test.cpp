/*
 * Sends usage commands by name through a dispatcher and checks the JSON or the error sentence that
 * comes back. Tests record rows through the fixture's app, while the handlers get a second state
 * that shares the same database, so what a test writes shows up in the answers. The last test does
 * without the dispatcher and calls the command functions directly on a state that has no database.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

#include "core/dispatcher.h"
#include "core/rt.h"
#include "fixture.h"
#include "usage/by_ref.h"
#include "usage/commands.h"
#include "usage/price_view.h"
#include "usage/record.h"

namespace usage::test {
namespace {

class CommandsTest : public UsageTest {
protected:
  void SetUp() override {
    UsageTest::SetUp();
    // The registry takes a shared pointer, and app is a plain member, hence this second state.
    // Sharing app.db makes rows put in through app visible to the commands.
    shared = std::make_shared<state::AppState>();
    shared->data_dir = app.data_dir;
    shared->db = app.db;
    registry.manage(shared);
    register_commands(dispatcher);
    set("providers", vendor_providers());
  }
  void TearDown() override {
    // Work still running may use the database and the process-wide state, so it has to end before
    // the base class resets that state.
    dispatcher.wait_idle();
    UsageTest::TearDown();
  }
  shell::Answer call(std::string name, Json args = Json::object()) {
    // The respond callback holds this local promise by reference, and get() blocks until it is
    // filled. A handler must therefore answer once: a second set_value would throw.
    std::promise<shell::Answer> answer;
    auto future = answer.get_future();
    EXPECT_TRUE(dispatcher.dispatch({.name = std::move(name),
                                     .args = std::move(args),
                                     .respond = [&](shell::Answer a) { answer.set_value(a); }}));
    return future.get();
  }

  std::shared_ptr<state::AppState> shared;
  state::StateRegistry registry;
  rt::Runtime runtime;
  // Declared after the registry and the runtime it is built from, so it is destroyed before them.
  // The lambda runs the work it is given at once, on the calling thread.
  shell::Dispatcher dispatcher{registry, runtime, [](std::function<void()> work) { work(); }};
};

TEST_F(CommandsTest, SummaryAnswersTotalsWithLabels) {
  record(app, {.source = "chat",
               .provider = "Anthropic",
               .model = "anthropic::claude-opus-4-5",
               .input = 1000,
               .output = 1000});
  record(app,
         {.source = "chat", .provider = "Ollama", .model = "llama3", .input = 500, .local = true});
  auto answer = call("usage_summary");
  ASSERT_TRUE(answer.ok) << answer.value;
  const Json& s = answer.value;
  EXPECT_EQ(s["today"]["calls"], 2);
  // The tokens of both calls add up: 1000 + 1000 + 500 = 2.5k.
  EXPECT_EQ(s["today"]["label"], "≈$0.03 · 2.5k tok");
  EXPECT_EQ(s["today"]["estimate_note"], "1 call at list prices as of 2026-11-07");
  EXPECT_EQ(s["week"]["calls"], 2);
  ASSERT_EQ(s["models"].size(), 2u);
  EXPECT_EQ(s["models"][0]["provider"], "Anthropic");
  EXPECT_EQ(s["models"][1]["totals"]["label"], "$0 · 500 tok");
  ASSERT_EQ(s["days"].size(), 14u);
  // Days run from oldest to newest, so index 13 of the 14 is today.
  EXPECT_EQ(s["days"][13]["day"], pricing::local_date(std::time(nullptr)));
  EXPECT_EQ(s["days"][13]["totals"]["calls"], 2);
  EXPECT_EQ(s["days"][0]["totals"]["calls"], 0);
}

TEST_F(CommandsTest, ByRefGivesTotalsPerReferenceAndZeroForUnknownOnes) {
  record(app, {.model = "llama3", .ref = "run-1", .input = 10, .output = 5, .local = true});
  record(app, {.model = "llama3", .input = 1, .output = 1, .local = true});
  auto answer = call("usage_by_ref", {{"refs", {"run-1", "nope", "run-1", ""}}});
  ASSERT_TRUE(answer.ok) << answer.value;
  // Four references with one repeated give three keys.
  EXPECT_EQ(answer.value.size(), 3u);
  EXPECT_EQ(answer.value["run-1"]["calls"], 1);
  EXPECT_EQ(answer.value["run-1"]["tokens"], 15);
  EXPECT_EQ(answer.value["nope"]["calls"], 0);
  EXPECT_EQ(answer.value["nope"]["label"], "$0 · 0 tok");
  EXPECT_EQ(answer.value[""]["calls"], 1);

  Json refs = Json::array();
  for (int i = 0; i < 500; ++i)
    refs.push_back(fmt::format("r{}", i));
  // The 501st reference falls past the limit of 500 and is left out, although it has a row.
  refs.push_back("run-1");
  auto many = call("usage_by_ref", {{"refs", refs}});
  ASSERT_TRUE(many.ok);
  EXPECT_EQ(many.value.size(), 500u);
  EXPECT_FALSE(many.value.contains("run-1"));
  EXPECT_EQ(call("usage_by_ref", {{"refs", Json::array()}}).value, Json::object());
}

TEST_F(CommandsTest, PriceCommandsAnswerRowsOrTheirSentence) {
  auto negative = call("usage_set_price", {{"model", "m"}, {"input", -1}, {"output", nullptr}});
  EXPECT_FALSE(negative.ok);
  EXPECT_EQ(negative.value,
            "Prices must be numbers of zero or more (US dollars per million tokens).");
  auto set = call("usage_set_price", {{"model", "m"}, {"input", 2}});
  ASSERT_TRUE(set.ok) << set.value;
  // An output price that was not given is stored as zero.
  EXPECT_EQ(set.value[0]["price"]["output"], 0.0);
  auto prices = call("usage_prices");
  ASSERT_TRUE(prices.ok);
  // Setting a price, listing prices and switching the lookup answer with the same rows.
  EXPECT_EQ(prices.value, set.value);
  auto lookup = call("usage_set_lookup", {{"enabled", false}});
  ASSERT_TRUE(lookup.ok) << lookup.value;
  EXPECT_EQ(lookup.value, set.value);
}

TEST(UsageCommands, SayWhenTheDatabaseIsNotOpen) {
  state::AppState app;
  for (auto result : {summary_command(app), prices_command(app), set_lookup_command(app, true)})
    EXPECT_EQ(result.error(), "Database error: the main database is not open.");
}

} // namespace
} // namespace usage::test
