/*
 * Exercises saving, listing and deleting providers against a test application whose keychain
 * counts its operations and can be made to fail. A provider's state is spread over the settings
 * "providers" and "providers_keyed", a keychain entry named "provider:<id>" and a cached model
 * list, and the tests check that these stay in step. They also read the activity log, which
 * records successful changes. Refused or failed calls must leave the stored state as it was.
 */
#include "providers/configs.h"

#include <gtest/gtest.h>

#include "providers/cache.h"
#include "store/settings.h"
#include "support/test_app.h"

namespace {

using types::Json;
using types::ProviderConfig;

// The defaults pass validation, so a test spells out just the part it is about.
ProviderConfig config(std::string id, std::string name = "Prov",
                      std::string base_url = "https://api.example.com/v1") {
  return {.id = std::move(id),
          .name = std::move(name),
          .preset = "openai",
          .base_url = std::move(base_url),
          .enabled = true};
}

// Joins level, source and text into one string, so a single comparison covers all three. The
// expected lists below run from oldest to newest.
std::vector<std::string> activity(state::AppState& app) {
  auto guard = app.db->lock();
  auto rows = store::list_activity_db(guard.conn(), 100);
  std::vector<std::string> out;
  for (const auto& row : *rows)
    out.push_back(row.level + " " + row.source + " " + row.text);
  return out;
}

// The reference is bound to a member of t, so t has to be declared before it.
struct ProvidersTest : testing::Test {
  support::TestApp t;
  state::AppState& app = t.app;
};

TEST_F(ProvidersTest, SaveValidatesAndWritesNothingOnBadInput) {
  struct Case {
    ProviderConfig config;
    std::string want;
  };
  const std::string id = "Provider id must be lowercase letters, digits, - or _.";
  const Case cases[] = {
      {config(" Open "), id},
      {config("", ""), id},
      {config("a.b"), id},
      {config("x", " "), "Give the provider a name."},
      {config("x", "X", "ftp://x"),
       "Invalid base URL \"ftp://x\": it must start with http:// or https:// and include a host."},
      {config("x", "X", " HTTPS://x "), "Invalid base URL \" HTTPS://x \": it must start with "
                                        "http:// or https:// and include a host."},
      {config("x", "X", "https://"),
       "Invalid base URL \"https://\": it must start with http:// or https:// and include a host."},
      {config("x", "X", "http:///v1"), "Invalid base URL \"http:///v1\": it must start with "
                                       "http:// or https:// and include a host."},
      {config("x", "X", "http://a b"), "Invalid base URL \"http://a b\": it must start with "
                                       "http:// or https:// and include a host."},
      {config("x", "X", "http://@/v1"), "Invalid base URL \"http://@/v1\": it must start with "
                                        "http:// or https:// and include a host."},
  };
  // A usable key goes along with every bad configuration, so the zero keychain writes below show
  // that validation comes before the key is stored.
  for (const auto& c : cases) {
    EXPECT_EQ(providers::save_provider(app, c.config, std::string("sk-1234")).error(), c.want);
  }
  EXPECT_FALSE(t.get("providers"));
  EXPECT_FALSE(t.get("providers_keyed"));
  EXPECT_EQ(t.keychain->writes(), 0);
  EXPECT_TRUE(activity(app).empty());
}

TEST_F(ProvidersTest, SaveNormalisesAndLogsAddedThenUpdated) {
  // Spaces around each value and both trailing slashes are to be removed, and the key is trimmed
  // as well.
  auto first = config(" p ", " Prov ", " http://localhost:1234/v1// ");
  first.manual_models = std::vector<std::string>{" a ", "", "b", "b"};
  ASSERT_TRUE(providers::save_provider(app, first, std::string("  sk-key-1  ")));
  ASSERT_TRUE(providers::save_provider(app, config("q", "Q", "https://intranet"), std::nullopt));

  // A save replaces the whole configuration, so the manual models of the first one are gone from
  // the row below. The key is separate and survives, because none was passed.
  auto again = config("p", "Renamed", "https://other.example/v1");
  ASSERT_TRUE(providers::save_provider(app, again, std::nullopt));

  auto rows = providers::list_providers(app);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(
      types::dump(providers::to_json(rows[0])),
      R"({"id":"p","name":"Renamed","preset":"openai","base_url":"https://other.example/v1","enabled":true,"has_key":true})");
  // Updating p kept its place in the list, so q is still second.
  EXPECT_EQ(rows[1].config.id, "q");
  EXPECT_FALSE(rows[1].has_key);
  EXPECT_EQ(secrets::get("provider:p"), "sk-key-1");
  EXPECT_EQ(activity(app), (std::vector<std::string>{"info providers Provider Prov added",
                                                     "info providers Provider Q added",
                                                     "info providers Provider Renamed updated"}));

  // The blank entry is dropped, but the list itself stays: the result is an empty list, not an
  // absent one.
  auto padded = config("m");
  padded.manual_models = std::vector<std::string>{""};
  ASSERT_TRUE(providers::save_provider(app, padded, std::nullopt));
  EXPECT_EQ(providers::list_providers(app)[2].config.manual_models, std::vector<std::string>{});
  ASSERT_TRUE(providers::save_provider(app, first, std::nullopt)); // manual models trimmed
  // Only blanks are removed from the manual models; the duplicate "b" is kept.
  EXPECT_EQ(providers::configs(app)[0].manual_models, (std::vector<std::string>{"a", "b", "b"}));
}

TEST_F(ProvidersTest, ApiKeyAbsentEmptyOrBlank) {
  ASSERT_TRUE(providers::save_provider(app, config("p"), std::string("sk-1")));
  EXPECT_TRUE(providers::list_providers(app)[0].has_key);

  // No key argument means "leave the key as it is", unlike an empty or blank one, which deletes it
  // below.
  ASSERT_TRUE(providers::save_provider(app, config("p"), std::nullopt));
  EXPECT_TRUE(providers::list_providers(app)[0].has_key);
  EXPECT_EQ(secrets::get("provider:p"), "sk-1");

  for (std::string blank : {"", "   "}) {
    // Stores a key again in each round, so that both blanks have something to delete.
    ASSERT_TRUE(providers::save_provider(app, config("p"), std::string("sk-2")));
    ASSERT_TRUE(providers::save_provider(app, config("p"), blank));
    EXPECT_FALSE(providers::list_providers(app)[0].has_key);
    EXPECT_EQ(secrets::get("provider:p"), std::nullopt);
  }
}

TEST_F(ProvidersTest, SaveDropsTheCachedModelList) {
  // Cache entries are found by id and address. The save below passes the address with a trailing
  // slash, so it clears this entry only because the address is normalised before the key is built.
  const std::string key = providers::cache_key("p", "https://api.example.com/v1");
  providers::cache_models(key,
                          {.fetched = std::chrono::steady_clock::now(), .models = Json::array()});
  ASSERT_TRUE(providers::cached_models(key));
  ASSERT_TRUE(
      providers::save_provider(app, config("p", "P", "https://api.example.com/v1/"), std::nullopt));
  EXPECT_FALSE(providers::cached_models(key));
}

TEST_F(ProvidersTest, UnreadableListIsNeverOverwritten) {
  // The entry lacks preset, base_url and enabled, which makes the whole list unreadable. Listing
  // then shows nothing, but saving and deleting refuse, since writing back a list that looks empty
  // would lose the stored data.
  const Json damaged = Json::parse(R"([{"id":"a","name":"A"}])");
  t.set("providers", damaged);
  EXPECT_TRUE(providers::list_providers(app).empty());
  const std::string refusal =
      "The saved provider list (setting \"providers\") could not be read, so nothing was changed.";
  EXPECT_EQ(providers::save_provider(app, config("p"), std::string("sk-1")).error(), refusal);
  EXPECT_EQ(providers::delete_provider(app, "a").error(), refusal);
  EXPECT_EQ(t.get("providers"), damaged);
  EXPECT_EQ(t.keychain->writes(), 0);
  EXPECT_EQ(t.keychain->removes(), 0);
}

TEST_F(ProvidersTest, DeleteRemovesKeyMarkAndConfiguration) {
  ASSERT_TRUE(providers::save_provider(app, config("a", "Alpha"), std::string("sk-a")));
  ASSERT_TRUE(providers::save_provider(app, config("b", "Beta"), std::nullopt));
  ASSERT_TRUE(providers::delete_provider(app, "a"));
  // Deleting an unknown id succeeds and is logged too, with the id standing in for the missing
  // name.
  ASSERT_TRUE(providers::delete_provider(app, "ghost"));
  auto rows = providers::list_providers(app);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].config.id, "b");
  EXPECT_EQ(secrets::get("provider:a"), std::nullopt);
  // The mark list stays behind as an empty array rather than being removed.
  EXPECT_EQ(t.get("providers_keyed"), Json::array());
  auto log = activity(app);
  EXPECT_EQ(log[log.size() - 2],
            "info providers Provider Alpha removed (API key deleted from the keychain)");
  EXPECT_EQ(log.back(),
            "info providers Provider ghost removed (API key deleted from the keychain)");
}

TEST_F(ProvidersTest, DeleteStopsWhenTheKeychainFails) {
  ASSERT_TRUE(providers::save_provider(app, config("a"), std::string("sk-a")));
  // Both settings are captured before the keychain starts failing. A delete that cannot remove the
  // key must keep the entry and its mark; otherwise the key would stay in the keychain with no
  // provider listed for it.
  const auto before = t.get("providers");
  const auto keyed = t.get("providers_keyed");
  t.keychain->refuse_writes(true);
  t.keychain->fail_reads(true);
  auto removed = providers::delete_provider(app, "a");
  ASSERT_FALSE(removed);
  EXPECT_FALSE(removed.error().empty());
  EXPECT_EQ(t.get("providers"), before);
  EXPECT_EQ(t.get("providers_keyed"), keyed);
}

TEST_F(ProvidersTest, KeyedMarks) {
  // The database lock is a temporary that lasts until set_keyed has returned, so each call takes
  // and releases it.
  const auto set_keyed = [&](std::string_view id, bool has_key) {
    return providers::set_keyed(*app.db->lock(), id, has_key);
  };
  // Marking removes every earlier copy of the id and appends one: [a, a, b] becomes [b, a].
  t.set("providers_keyed", Json::array({"a", "a", "b"}));
  ASSERT_TRUE(set_keyed("a", true));
  EXPECT_EQ(t.get("providers_keyed"), Json::array({"b", "a"}));
  ASSERT_TRUE(set_keyed("a", false));
  EXPECT_EQ(t.get("providers_keyed"), Json::array({"b"}));
  // One entry that is not a string makes the whole mark list unreadable. Here it is started
  // afresh, so "a" is lost too and just "c" remains, whereas an unreadable provider list is
  // refused.
  t.set("providers_keyed", Json::array({"a", 1}));
  ASSERT_TRUE(set_keyed("c", true));
  EXPECT_EQ(t.get("providers_keyed"), Json::array({"c"}));
}

} // namespace
