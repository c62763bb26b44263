/*
 * Follows a finished call into its usage row. A call goes in through record, record_call_cached or
 * a Recorder, gets a cost and a cost source from the price sources, and is read back from the
 * table for comparison. None of these hands an error to the tests, so failures are looked for on
 * standard error. The last test stands apart: it reads token counts out of provider replies
 * without touching the database.
 */
#include <gtest/gtest.h>

#include "fixture.h"
#include "usage/prices.h"
#include "usage/record.h"

namespace usage::test {
namespace {

class RecordTest : public UsageTest {
protected:
  void SetUp() override {
    UsageTest::SetUp();
    set("providers", vendor_providers());
  }
  // A wrong count does not stop the test, so an empty table has to give a default record instead
  // of reading past the end.
  UsageRecord only_row() {
    auto rows = all_rows();
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? UsageRecord{} : rows[0];
  }
};

// A local call comes before everything else, then a usable reported cost, then the user's price,
// and after these the lists. A call that none of them can price is stored without a cost.
TEST_F(RecordTest, PricesFromTheFirstSourceThatApplies) {
  set(kPricesKey, Json::parse(R"({"oai::custom":{"input":2,"output":8}})"));
  {
    std::lock_guard lock(pricing::memory().mutex);
    pricing::memory().list = std::make_shared<const pricing::OrCache>(
        pricing::OrCache{.fetched_at = 1'700'000'000,
                         .models = {{.id = "openai/no-cache", .input = 3, .output = 15}}});
  }
  struct Case {
    const char* name;
    NewUsage usage;
    CostSource source;
    std::optional<double> cost;
    std::string price_as_of = "";
  };
  // The user's price has no cache discount: 1000 at 2 plus 500 at 8 per million is 0.006, whatever
  // the 400 cached tokens. The built-in list has one: 6,000 at 3, 4,000 at 0.3 and 2,000 at 15
  // make 0.0492. Without a cache-read price cached tokens cost the full input price, so 10,000 at
  // 3 and 2,000 at 15 make 0.06.
  const std::vector<Case> cases = {
      {"user price, no cache discount",
       {.model = "oai::custom", .input = 1000, .output = 500, .cached = 400},
       CostSource::Computed,
       0.006},
      {"built-in list with cache-read price",
       {.model = "anthropic::claude-sonnet-4-5", .input = 10'000, .output = 2'000, .cached = 4'000},
       CostSource::Listed,
       0.0492,
       "2026-11-07"},
      {"OpenRouter list without cache-read price",
       {.model = "oai::no-cache", .input = 10'000, .output = 2'000, .cached = 4'000},
       CostSource::Openrouter,
       0.06,
       pricing::local_date(1'700'000'000)},
      {"reported cost first",
       {.cost = 0.5, .model = "oai::custom", .input = 1000, .output = 500},
       CostSource::Reported,
       0.5},
      {"negative reported cost ignored",
       {.cost = -0.5, .model = "oai::custom", .input = 1000, .output = 500},
       CostSource::Computed,
       0.006},
      {"reported zero without tokens",
       {.cost = 0.0, .model = "oai::custom"},
       CostSource::Reported,
       0.0},
      {"local call ignores reported cost and user price",
       {.cost = 3.0,
        .model = "oai::custom",
        .input = 10,
        .output = 5,
        .local = true,
        .api_equivalent = true},
       CostSource::Local,
       0.0},
      {"nothing knows the model",
       {.model = "proxy::gpt-4o", .input = 10, .output = 5},
       CostSource::Unpriced,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto db = app.db->lock();
      // Empties the table between cases, because only_row expects a single row. The block gives
      // the lock back before the next call is recorded.
      ASSERT_TRUE(db->exec("DELETE FROM usage"));
    }
    record(app, c.usage);
    UsageRecord row = only_row();
    EXPECT_EQ(row.cost_source, c.source);
    // Stops here on a mismatch, since the cost is dereferenced below.
    ASSERT_EQ(row.cost.has_value(), c.cost.has_value());
    if (c.cost) {
      EXPECT_NEAR(*row.cost, *c.cost, 1e-12);
    }
    EXPECT_EQ(row.price_as_of, c.price_as_of);
    // Holds even for the local case, which asks for the mark: a local call has no API price to be
    // equivalent to.
    EXPECT_FALSE(row.api_equivalent);
  }
}

TEST_F(RecordTest, WritesTheRowAsHandedOver) {
  record(app, {.source = "agent",
               .provider = "Anthropic",
               .model = "anthropic::claude-opus-4-5",
               .ref = "run-7",
               .input = 100,
               .output = 10,
               .cached = 500,
               .api_equivalent = true});
  UsageRecord row = only_row();
  EXPECT_EQ(row.id.size(), 36u);
  // Derived from the row's own time, so the check also holds when the test runs across midnight.
  EXPECT_EQ(row.day, pricing::local_date(row.at));
  EXPECT_NEAR(row.at, std::time(nullptr), 5);
  EXPECT_EQ(row.source, "agent");
  EXPECT_EQ(row.provider, "Anthropic");
  EXPECT_EQ(row.ref, "run-7");
  EXPECT_EQ(row.cached, 100u); // never more than the input
  EXPECT_TRUE(row.api_equivalent);
  // The 500 cached tokens were cut to the 100 of input, so the whole input is charged at 0.5: 50
  // plus 250 for the output, over a million, is 0.0003.
  EXPECT_NEAR(*row.cost, (100 * 0.5 + 10 * 25) / 1e6, 1e-15);
}

TEST_F(RecordTest, CallWithoutTokensOrCostWritesNothing) {
  // Nothing to count and nothing to charge means no row. A reported cost of zero is different and
  // does get one, as the price cases show.
  record(app, {.model = "oai::gpt-4o"});
  EXPECT_TRUE(all_rows().empty());
}

TEST_F(RecordTest, FailedWriteIsReportedOnStandardError) {
  {
    auto db = app.db->lock();
    // Without its table the insert must fail. The caller gets no error from record, only the line
    // on standard error.
    ASSERT_TRUE(db->exec("DROP TABLE usage"));
  }
  ::testing::internal::CaptureStderr();
  record(app, {.model = "oai::gpt-4o", .input = 1, .output = 1});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[corvanthis] recording usage failed: Database error: ")) << err;
}

TEST_F(RecordTest, RecordCallCachedNamesTheProviderAndTellsLocalCalls) {
  struct Case {
    std::string model;
    std::string provider;
    CostSource source;
  };
  // The stored provider is the configured display name. An id that matches no provider is used as
  // the name itself, and a model without a provider part counts as a local Ollama call.
  const std::vector<Case> cases = {
      {"oai::gpt-4o", "OpenAI", CostSource::Reported},
      {"openai::gpt-4o", "openai", CostSource::Reported}, // no provider with that id
      {"llama3:8b", "Ollama", CostSource::Local},
      {"::gpt-4o", "Ollama", CostSource::Local},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    {
      auto db = app.db->lock();
      ASSERT_TRUE(db->exec("DELETE FROM usage"));
    }
    record_call_cached(app, "chat", c.model, {.cost = 0.25, .input = 3, .output = 4}, 2, "chat-1");
    UsageRecord row = only_row();
    EXPECT_EQ(row.provider, c.provider);
    EXPECT_EQ(row.model, c.model);
    EXPECT_EQ(row.source, "chat");
    EXPECT_EQ(row.ref, "chat-1");
    EXPECT_EQ(row.cached, 2u);
    EXPECT_EQ(row.cost_source, c.source);
    // A local call costs nothing, so the reported 0.25 is dropped.
    EXPECT_EQ(*row.cost, c.source == CostSource::Local ? 0.0 : 0.25);
  }
}

TEST_F(RecordTest, RecorderFindsTheStateInTheRegistry) {
  state::StateRegistry registry;
  // Made while the registry is still empty. The state is looked up at each call, not here, so the
  // first call only leaves a message and the second one works.
  Recorder rec = recorder(registry);
  ::testing::internal::CaptureStderr();
  rec({.model = "oai::gpt-4o", .input = 1, .output = 1});
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[corvanthis] "), std::string::npos);

  // A second state sharing the fixture's database, so the row written through the registry shows
  // up in only_row. That helper also proves the first call wrote nothing.
  auto shared = std::make_shared<state::AppState>();
  shared->data_dir = app.data_dir;
  shared->db = app.db;
  registry.manage(shared);
  rec({.model = "oai::gpt-4o", .input = 1, .output = 1});
  EXPECT_EQ(only_row().cost_source, CostSource::Listed);
}

TEST(TokensInReply, ReadsBothReplyShapes) {
  struct Case {
    const char* reply;
    std::optional<ReplyTokens> tokens;
  };
  // Counts come either from a "usage" object or from Ollama's top-level eval counts. Negative,
  // fractional or quoted values are dropped one by one, yet the reply still gives a result; only a
  // reply with neither shape gives none.
  const std::vector<Case> cases = {
      {R"({"usage":{"prompt_tokens":12,"completion_tokens":3,"cost":0.01}})",
       ReplyTokens{.cost = 0.01, .input = 12, .output = 3}},
      {R"({"usage":{"prompt_tokens":12,"cost":1}})", ReplyTokens{.cost = 1.0, .input = 12}},
      {R"({"usage":{"prompt_tokens":-1,"completion_tokens":2.5,"cost":"0.1"}})", ReplyTokens{}},
      {R"({"eval_count":12})", ReplyTokens{.output = 12}},
      {R"({"prompt_eval_count":7})", ReplyTokens{.input = 7}},
      {R"({"prompt_eval_count":7,"eval_count":2})", ReplyTokens{.input = 7, .output = 2}},
      {R"({"message":{}})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    auto tokens = tokens_in_reply(Json::parse(c.reply));
    ASSERT_EQ(tokens.has_value(), c.tokens.has_value());
    if (!tokens) continue;
    EXPECT_EQ(tokens->cost, c.tokens->cost);
    EXPECT_EQ(tokens->input, c.tokens->input);
    EXPECT_EQ(tokens->output, c.tokens->output);
  }
}

} // namespace
} // namespace usage::test
