/*
 * Pins how a provider's configuration is read from JSON, written back, and turned into the target
 * for a request. The reading tests cover field order, optional fields, the array form and refused
 * input, comparing exact text where output matters. The target test runs a table of presets,
 * addresses and extra headers through one conversion and checks the resulting header list, order
 * included.
 */
#include "providers/config.h"

#include <gtest/gtest.h>

#include "providers/target.h"

namespace {

using types::Json;
using types::ProviderConfig;

TEST(ProviderConfig, ReadsAndWrites) {
  // The fields arrive out of order with an unknown one, "other". Writing uses a fixed order and
  // drops the unknown field, and the headers come out sorted by byte, so "A" precedes "b".
  auto full = types::read_text<ProviderConfig>(
      R"({"manual_models":["a"],"extra_headers":{"b":"2","A":"1"},"enabled":true,"base_url":"https://x/v1","preset":"custom","name":"X","id":"x","other":1})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(
      types::write(*full),
      R"({"id":"x","name":"X","preset":"custom","base_url":"https://x/v1","enabled":true,"extra_headers":{"A":"1","b":"2"},"manual_models":["a"]})");

  // A null optional reads as absent and is left out on writing, but an empty list is a value of
  // its own and stays as [].
  auto bare = types::read_text<ProviderConfig>(
      R"({"id":"x","name":"X","preset":"p","base_url":"u","enabled":false,"extra_headers":null,"manual_models":[]})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(
      types::write(*bare),
      R"({"id":"x","name":"X","preset":"p","base_url":"u","enabled":false,"manual_models":[]})");

  // An array fills the fields by position: id, name, preset, base_url, enabled. The optional ones
  // at the end may be left off.
  auto positional = types::read_text<ProviderConfig>(R"(["x","X","p","u",true])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->base_url, "u");
  EXPECT_FALSE(positional->extra_headers);

  EXPECT_EQ(types::read_text<ProviderConfig>(R"({"id":"x","name":"X","preset":"p","base_url":"u"})")
                .error(),
            "missing field `enabled`");
  EXPECT_EQ(types::read_text<ProviderConfig>(R"({"id":"x","id":"y"})").error(),
            "duplicate field `id`");
  // Values are not converted: "yes" is no boolean, and below, the number 1 is no header value.
  EXPECT_FALSE(types::read_text<ProviderConfig>(
      R"({"id":"x","name":"X","preset":"p","base_url":"u","enabled":"yes"})"));
  EXPECT_FALSE(types::read_text<ProviderConfig>(
      R"({"id":"x","name":"X","preset":"p","base_url":"u","enabled":true,"extra_headers":{"a":1}})"));
}

TEST(TargetFrom, HeadersInOrder) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string preset;
    std::string base_url;
    std::optional<std::map<std::string, std::string>> extra;
    Headers want;
  };
  // Header names compare without regard to case. A configured "x-title" replaces the default
  // X-Title instead of joining it. In the last case the map holds A, X-Key, x-key in byte order
  // and the later spelling wins, leaving A and x-key with value "a".
  const Case cases[] = {
      {"openai", "https://api.openai.com/v1", std::nullopt, {}},
      {"openrouter",
       "https://openrouter.ai/api/v1",
       std::nullopt,
       {{"X-Title", "Corvanthis Velmor Vodadaz"}}},
      {"openrouter",
       "https://openrouter.ai/api/v1",
       std::map<std::string, std::string>{{"x-title", "Mine"}},
       {{"x-title", "Mine"}}},
      {"anthropic",
       "https://API.Anthropic.com/v1/",
       std::nullopt,
       {{"anthropic-version", "2023-06-01"}}},
      {"anthropic",
       "https://eu.api.anthropic.com/v1",
       std::nullopt,
       {{"anthropic-version", "2023-06-01"}}},
      {"custom", "https://anthropic.com.example.org/v1", std::nullopt, {}},
      {"custom", "https://notanthropic.com/v1", std::nullopt, {}},
      {"custom", "::not a url", std::nullopt, {}},
      {"custom",
       "https://x",
       std::map<std::string, std::string>{{"X-Key", "b"}, {"x-key", "a"}, {"A", "1"}},
       {{"A", "1"}, {"x-key", "a"}}},
  };
  for (const auto& c : cases) {
    ProviderConfig config{.id = "p",
                          .name = "P",
                          .preset = c.preset,
                          .base_url = c.base_url,
                          .enabled = true,
                          .extra_headers = c.extra};
    auto target = providers::target_from(config, std::string("k"), "m");
    EXPECT_EQ(target.headers, c.want) << c.preset << " " << c.base_url;
    // The address passes through unchanged, even with a trailing slash or when it is no URL at
    // all.
    EXPECT_EQ(target.base_url, c.base_url);
    EXPECT_EQ(target.name, "P");
    EXPECT_EQ(target.model, "m");
    EXPECT_EQ(target.key, "k");
  }
}

} // namespace
