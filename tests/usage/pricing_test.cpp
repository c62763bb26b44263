/*
 * Checks the price sources one at a time: the built-in table, the OpenRouter list with its cache
 * file, and the prices the user has stored. The early tests call plain functions on values made in
 * place; those on UsageTest also need a database or a data directory. Near the end the parts meet:
 * a model id is split into provider and name, the provider's base URL gives a vendor key, and
 * quote_for uses that key to look in the built-in table and in the list it is handed.
 */
#include <gtest/gtest.h>

#include "fixture.h"
#include "usage/prices.h"

namespace usage::test {
namespace {

using pricing::OrCache;
using pricing::OrModel;

TEST(BuiltinTable, ParsesAndHoldsTheEightVendors) {
  const auto& table = pricing::builtin();
  EXPECT_EQ(table.as_of, "2026-11-07");
  EXPECT_EQ(table.providers.size(), 8u);
  // Moonshot is a known vendor with no built-in prices, so its models can be priced only from
  // another source.
  EXPECT_TRUE(table.providers.at("moonshot").models.empty());
  // Broken text gives an empty table instead of an exception.
  EXPECT_TRUE(pricing::parse_builtin("{not json").providers.empty());
}

TEST(BuiltinTable, LooksUpByIdAliasAndDateSuffix) {
  struct Case {
    std::string key, name;
    std::optional<double> input; // none: no row
    std::optional<double> cache_read = std::nullopt;
  };
  // A name is tried as it stands and again without a date suffix, which must have eight digits,
  // with or without dashes. So "gpt-4o-2024-08-06" finds "gpt-4o", but "gpt-4o-202408" finds
  // nothing.
  const std::vector<Case> cases = {
      {"anthropic", "claude-opus-4-5", 5, 0.5},           // alias
      {"anthropic", "claude-opus-4-5-20251101", 5, 0.5},  // id
      {"anthropic", "claude-haiku-4-5-20990101", 1, 0.1}, // alias after the suffix is cut
      {"anthropic", "claude-haiku-5-5-20251101", 0.1, 0.01},
      {"openai", "gpt-4o-2024-08-06", 2.5, 1.25}, // dashed date suffix
      {"openai", "gpt-4o-202408", std::nullopt},  // six digits are no date
      {"openai", "GPT-4o", std::nullopt},         // ids keep their case
      {"openai", "gpt-5.5-pro", 30, std::nullopt},
      {"groq", "openai/gpt-oss-120b", 0.15, std::nullopt},
      {"moonshot", "kimi-k2", std::nullopt},
      {"unknown", "gpt-4o", std::nullopt},
  };
  for (const Case& c : cases) {
    auto quote = pricing::builtin_quote(pricing::builtin(), c.key, c.name);
    ASSERT_EQ(quote.has_value(), c.input.has_value()) << c.key << " " << c.name;
    if (!quote) continue;
    EXPECT_EQ(quote->input, *c.input) << c.name;
    // Compares optionals, so a model without a cache-read price must report none; a 0 here would
    // make cached tokens free.
    EXPECT_EQ(quote->cache_read, c.cache_read) << c.name;
    EXPECT_EQ(quote->as_of, "2026-11-07");
    EXPECT_FALSE(quote->from_openrouter);
  }
  auto opus = pricing::builtin_quote(pricing::builtin(), "anthropic", "claude-opus-4-5");
  EXPECT_EQ(opus->output, 25);
}

TEST(OpenRouterList, MatchesUnderThePrefixAfterNormalizing) {
  OrCache list{.fetched_at = 1'700'000'000,
               .models = {{.id = "openai/gpt-4o:free", .input = 0, .output = 0},
                          {.id = "OpenAI/GPT-4o", .input = 2, .output = 9, .cache_read = 1},
                          {.id = "openai/gpt.4o", .input = 7, .output = 7},
                          {.id = "anthropic/claude-sonnet-4.5", .input = 3, .output = 15},
                          {.id = "moonshotai/kimi-k2", .input = 0.6, .output = 2.5}}};
  // Both sides are lowercased and dots become dashes, so "OpenAI/GPT-4o" and "openai/gpt.4o" both
  // turn into "openai/gpt-4o". The first has input price 2 and wins over the 7 that follows.
  auto gpt = pricing::openrouter_quote(list, "openai", "GPT-4o");
  ASSERT_TRUE(gpt);
  EXPECT_EQ(gpt->input, 2); // the earlier of two equal names; ":free" is another name
  EXPECT_EQ(gpt->cache_read, 1);
  EXPECT_TRUE(gpt->from_openrouter);
  // The list carries no price date, so the local day on which it was fetched stands in for one.
  EXPECT_EQ(gpt->as_of, pricing::local_date(1'700'000'000));
  EXPECT_TRUE(pricing::openrouter_quote(list, "anthropic", "claude-sonnet-4-5"));
  // The vendor key and the list's prefix may differ: "moonshot" is looked up under "moonshotai/".
  EXPECT_TRUE(pricing::openrouter_quote(list, "moonshot", "kimi-k2"));
  // Groq has no prefix in the list, so a model name that exists under another vendor must not
  // match.
  EXPECT_FALSE(pricing::openrouter_quote(list, "groq", "gpt-4o"));
  // Unlike the built-in table, this lookup does not cut date suffixes.
  EXPECT_FALSE(pricing::openrouter_quote(list, "openai", "gpt-4o-2024-08-06"));
}

TEST(OpenRouterList, ParsesPricesPerMillionAndSkipsUnusableModels) {
  // Prices arrive in dollars per token, as strings or as numbers. Of the ten entries three are
  // usable; the others have a negative, missing, malformed or infinite price, a wrong id type, no
  // pricing, or are no object.
  auto data = Json::parse(R"([
    {"id":"a/text","pricing":{"prompt":"0.000003","completion":"0.000015",
                              "input_cache_read":" 0.0000003 "}},
    {"id":"a/number","pricing":{"prompt":0.0000001234567891,"completion":0}},
    {"id":"a/bad-cache","pricing":{"prompt":"0","completion":"0","input_cache_read":"-1"}},
    {"id":"a/negative","pricing":{"prompt":"-1","completion":"0"}},
    {"id":"a/no-completion","pricing":{"prompt":"0.1"}},
    {"id":"a/junk","pricing":{"prompt":"1x","completion":"0"}},
    {"id":"a/inf","pricing":{"prompt":"inf","completion":"0"}},
    {"id":7,"pricing":{"prompt":"0","completion":"0"}},
    {"id":"a/no-pricing"},
    "not an object"
  ])");
  auto models = pricing::parse_openrouter(data);
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0].id, "a/text");
  // 0.000003 dollars per token times one million is 3.
  EXPECT_EQ(models[0].input, 3);
  EXPECT_EQ(models[0].output, 15);
  EXPECT_EQ(models[0].cache_read, 0.3);
  // 0.1234567891 per million is rounded to six decimals.
  EXPECT_EQ(models[1].input, 0.123457);
  EXPECT_FALSE(models[1].cache_read);
  EXPECT_EQ(models[2].id, "a/bad-cache");
  // A bad cache price costs the model that one field, while a bad input or output price drops the
  // whole model.
  EXPECT_FALSE(models[2].cache_read);
}

TEST(OpenRouterCache, FileFormatRoundTripsAndRejectsDamage) {
  OrCache list{.fetched_at = 42,
               .models = {{.id = "x/a", .input = 3, .output = 15, .cache_read = 0.3},
                          {.id = "x/b", .input = 0.5, .output = 1}}};
  const std::string text = pricing::serialize(list);
  // The exact text fixes the file format. A missing cache-read price is left out, not written as
  // null.
  EXPECT_EQ(text, R"({"fetched_at":42,"models":[{"id":"x/a","input":3.0,"output":15.0,)"
                  R"("cache_read":0.3},{"id":"x/b","input":0.5,"output":1.0}]})");
  auto back = pricing::parse_cache(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->models.size(), 2u);
  EXPECT_EQ(back->models[0].cache_read, 0.3);
  // Unknown keys are accepted, but a missing time, a file cut short, text after the end or a model
  // without an output price makes the whole cache unreadable.
  EXPECT_TRUE(pricing::parse_cache(R"({"fetched_at":1,"models":[],"extra":true})"));
  EXPECT_FALSE(pricing::parse_cache(R"({"models":[]})"));
  EXPECT_FALSE(pricing::parse_cache(text.substr(0, text.size() / 2)));
  EXPECT_FALSE(pricing::parse_cache(text + "x"));
  EXPECT_FALSE(pricing::parse_cache(R"({"fetched_at":1,"models":[{"id":"x","input":1}]})"));
}

TEST_F(UsageTest, CachedListLoadsFromTheFileAndRetriesWhileUnreadable) {
  EXPECT_FALSE(pricing::cached(dir.path()));
  support::write_file(pricing::cache_path(dir.path()), R"({"fetched_at":5,"models":[)");
  // A half-written file gives no list, and the failure is not remembered: the next call reads the
  // file again and succeeds.
  EXPECT_FALSE(pricing::cached(dir.path()));
  support::write_file(pricing::cache_path(dir.path()), R"({"fetched_at":5,"models":[]})");
  auto list = pricing::cached(dir.path());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->fetched_at, 5);
  std::filesystem::remove(pricing::cache_path(dir.path()));
  EXPECT_EQ(pricing::cached(dir.path()), list); // kept in memory
}

TEST_F(UsageTest, UserPricesReadWholeOrNotAtAll) {
  auto read = [&] {
    auto db = app.db->lock();
    return prices_db(*db);
  };
  EXPECT_TRUE(read().empty());
  set(kPricesKey, Json::parse(R"({"a":{"input":1,"output":2,"set_at":9,"x":0},"b":[3,4]})"));
  // The short form [3,4] means input and output, with a set_at of 0, and the unknown key "x" is
  // ignored.
  auto prices = read();
  ASSERT_EQ(prices.size(), 2u);
  EXPECT_EQ(prices.at("a").set_at, 9);
  EXPECT_EQ(prices.at("b").input, 3);
  EXPECT_EQ(prices.at("b").output, 4);
  EXPECT_EQ(prices.at("b").set_at, 0);
  set(kPricesKey, Json::parse(R"({"a":{"input":1,"output":2},"b":{"input":"3","output":4}})"));
  // One bad price, here the string "3", discards the valid entry "a" as well.
  EXPECT_TRUE(read().empty());
  set(kPricesKey, Json::parse("[1,2]"));
  EXPECT_TRUE(read().empty());
}

TEST_F(UsageTest, LookupIsOffOnlyForJsonFalse) {
  auto enabled = [&] {
    auto db = app.db->lock();
    return lookup_enabled_db(*db);
  };
  EXPECT_TRUE(enabled());
  set(kLookupKey, "false");
  // The string "false" and the number 0 leave the lookup on, as does a missing setting.
  EXPECT_TRUE(enabled());
  set(kLookupKey, 0);
  EXPECT_TRUE(enabled());
  set(kLookupKey, false);
  EXPECT_FALSE(enabled());
}

TEST_F(UsageTest, ProviderKeysComeFromTheBaseUrlHostOnly) {
  set("providers", vendor_providers());
  auto db = app.db->lock();
  struct Case {
    std::string model;
    std::optional<std::string> key;
  };
  // The key follows the host, not the provider's id, which is why "oai" gives "openai". An id
  // needs text on both sides of "::", and the single colon in "llama3:8b" is part of a local
  // model's name.
  const std::vector<Case> cases = {
      {"anthropic::claude-opus-4-5", "anthropic"},
      {"oai::gpt-4o", "openai"}, // spaces and upper case in the base URL
      {"kimi::kimi-k2", "moonshot"},
      {"groq::openai/gpt-oss-120b", "groq"},
      {"proxy::gpt-4o", std::nullopt}, // a sub-domain is another host
      {"missing::gpt-4o", std::nullopt},
      {"llama3:8b", std::nullopt},
      {"::gpt-4o", std::nullopt},
      {"oai::", std::nullopt},
  };
  for (const Case& c : cases) {
    auto key = provider_key_of(*db, c.model);
    EXPECT_EQ(key ? std::optional(key->key) : std::nullopt, c.key) << c.model;
  }
  // Only the first "::" splits, so the rest stays in the model name.
  EXPECT_EQ(provider_key_of(*db, "oai::a::b")->model_name, "a::b");

  auto opus = quote_for(*db, "anthropic::claude-opus-4-5", nullptr);
  ASSERT_TRUE(opus);
  EXPECT_EQ(opus->input, 5);
  OrCache list{.fetched_at = 1, .models = {{.id = "moonshotai/kimi-k2", .input = 1, .output = 2}}};
  EXPECT_TRUE(quote_for(*db, "kimi::kimi-k2", &list));
  // With no built-in Moonshot prices and no list passed in, nothing can quote this model.
  EXPECT_FALSE(quote_for(*db, "kimi::kimi-k2", nullptr));
}

TEST_F(UsageTest, ProvidersThatAreNotConfigurationsGiveNoKey) {
  Json providers = vendor_providers();
  providers[1].erase("enabled");
  set("providers", providers);
  auto db = app.db->lock();
  // An entry lacking a required field gives no key, not an error.
  EXPECT_FALSE(provider_key_of(*db, "anthropic::claude-opus-4-5"));
}

} // namespace
} // namespace usage::test
