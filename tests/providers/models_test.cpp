/*
 * Pins down how provider model lists are read, merged, cached and priced, and how a provider is
 * tested. The parsing cases call parse_models directly and flatten its results into JSON, so an
 * absent fact compares as null. The fixture tests go through registered commands: a fake server is
 * given its replies, add() saves a provider that points at it, and a command is called. What is
 * then compared is the reply, the server's request count, or rows in the store. The commands must
 * be registered and the provider saved before the first call, and gtest builds a new fixture for
 * each test, so no cache or setting carries over.
 */
#include "providers/lists/models.h"

#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "providers/configs.h"
#include "providers/lists/commands.h"
#include "secrets/vault.h"
#include "support/app_env.h"
#include "support/fake_server.h"
#include "usage/record.h"

namespace {

using namespace std::chrono_literals;
using types::Json;

// Unset optionals become null, which keeps "unknown" apart from false or zero in the comparisons.
// Both prices come from one optional pair, so "in" and "out" are either both set or both null.
Json parsed(const Json& reply) {
  Json rows = Json::array();
  for (const auto& m : providers::parse_models(reply)) {
    Json row{{"id", m.id}};
    row["ctx"] = m.context_length ? Json(*m.context_length) : Json();
    row["in"] = m.prices ? Json(m.prices->first) : Json();
    row["out"] = m.prices ? Json(m.prices->second) : Json();
    row["free"] = m.price_free;
    row["tools"] = m.tools_hint ? Json(*m.tools_hint) : Json();
    row["text"] = m.output_text ? Json(*m.output_text) : Json();
    row["name"] = m.name ? Json(*m.name) : Json();
    rows.push_back(row);
  }
  return rows;
}

// Keeps the parser's order, so the expectations check sorting as well as content.
std::vector<std::string> ids(const Json& reply) {
  std::vector<std::string> out;
  for (const auto& m : providers::parse_models(reply))
    out.push_back(m.id);
  return out;
}

TEST(ParseModels, ChoosesTheListAndSkipsNonModels) {
  using V = std::vector<std::string>;
  // Bare strings count as ids, and the result comes back sorted.
  EXPECT_EQ(ids(Json{"b", "a"}), (V{"a", "b"}));
  // When both keys hold usable lists, "data" wins.
  EXPECT_EQ(ids(Json{{"data", {"d"}}, {"models", {"m"}}}), V{"d"});
  // The inner braces build the object {"x":1}, not an array, so "data" offers no model and the
  // search moves on to "models".
  EXPECT_EQ(ids(Json{{"data", {{"x", 1}}}, {"models", {"m"}}}), V{"m"});
  EXPECT_EQ(ids(Json{{"other", {"x"}}}), V{});
  // The number, the object without an id and the object whose id is a number are skipped without
  // failing the whole list; the "models/" prefix is cut from the id that remains.
  EXPECT_EQ(ids(Json{3, Json{{"name", "x"}}, Json{{"id", 7}}, Json{{"id", "models/gemini"}}}),
            V{"gemini"});
  // Repeated ids keep the facts of the first.
  EXPECT_EQ(parsed(Json{Json{{"id", "x"}, {"context_length", 5}}, Json{{"id", "x"}}})[0]["ctx"], 5);
}

TEST(ParseModels, PricesContextAndHints) {
  // Returns the row of a single element, which must be one the parser keeps. Json::array is
  // spelled out because plain braces around one Json value may copy it instead of wrapping it in a
  // list.
  auto one = [](Json element) { return parsed(Json::array({std::move(element)}))[0]; };
  // A null argument leaves its key out of the pricing object, so an absent price can be tested
  // apart from an unreadable one.
  auto priced = [&](Json prompt, Json completion) {
    Json pricing = Json::object();
    if (!prompt.is_null()) pricing["prompt"] = prompt;
    if (!completion.is_null()) pricing["completion"] = completion;
    auto row = one({{"id", "m"}, {"pricing", pricing}});
    return std::pair{row["in"], row["out"]};
  };
  // Prices are listed per token and kept per million: 0.000003 * 1,000,000 = 3.0. Text is
  // accepted, with blanks around it.
  EXPECT_EQ(priced(" 0.000003 ", "0.000015"), (std::pair{Json(3.0), Json(15.0)}));
  // Plain numbers work too, and the result is rounded to six decimals: 0.1234567 becomes 0.123457.
  // A zero price is a known price, not an absent one.
  EXPECT_EQ(priced(0.0000001234567, 0), (std::pair{Json(0.123457), Json(0.0)}));
  // One price without the other drops the pair, so a cost is never worked out from half a price.
  EXPECT_EQ(priced("0.000003", nullptr), (std::pair{Json(), Json()}));
  EXPECT_EQ(priced("-0.1", "1"), (std::pair{Json(), Json()}));
  EXPECT_EQ(priced("abc", "1"), (std::pair{Json(), Json()}));
  // Common number parsers accept "inf", so a successful parse is not enough; the value must also
  // be finite.
  EXPECT_EQ(priced("inf", "1"), (std::pair{Json(), Json()}));

  // A context length has to be a positive integer. The float 8192.0 and the text "8192" are
  // refused although their value would fit.
  for (Json context : {Json(0), Json(-5), Json(8192.0), Json("8192")})
    EXPECT_TRUE(one({{"id", "m"}, {"context_length", context}})["ctx"].is_null()) << context;
  EXPECT_EQ(one({{"id", "m"}, {"context_length", 128000}})["ctx"], 128000);

  auto free = [&](Json pricing) { return one({{"id", "m"}, {"pricing", pricing}})["free"]; };
  // Free needs both prompt and completion at zero, with the other listed prices at zero as well,
  // whether written as text or as numbers.
  EXPECT_EQ(free({{"prompt", "0"}, {"completion", 0}, {"image", "0"}}), true);
  // One nonzero extra, here web_search at 0.01, is enough to make the model not free.
  EXPECT_EQ(free({{"prompt", "0"}, {"completion", 0}, {"web_search", "0.01"}}), false);
  // An unlisted completion price is not taken as zero.
  EXPECT_EQ(free({{"prompt", "0"}}), false);
  EXPECT_EQ(one("plain")["free"], false);

  // An empty parameter list is an answer, "no tools", while a list that is absent altogether
  // leaves the hint null.
  EXPECT_EQ(one({{"id", "m"}, {"supported_parameters", Json::array()}})["tools"], false);
  EXPECT_EQ(one({{"id", "m"}, {"supported_parameters", {"tools"}}})["tools"], true);
  EXPECT_TRUE(one({{"id", "m"}})["tools"].is_null());
  // Output modalities that do not name text give false; an element without them would leave the
  // fact open.
  EXPECT_EQ(one({{"id", "m"}, {"architecture", {{"output_modalities", {"image"}}}}})["text"],
            false);

  // The display name: "display_name", else "name"; blank or not a text is none.
  EXPECT_EQ(one({{"id", "m"}, {"display_name", " Model M "}, {"name", "N"}})["name"], "Model M");
  EXPECT_EQ(one({{"id", "m"}, {"display_name", " "}, {"name", "N"}})["name"], "N");
  EXPECT_TRUE(one({{"id", "m"}, {"name", 7}})["name"].is_null());
  EXPECT_TRUE(one("plain")["name"].is_null());
}

// Providers built here share the display name P, so messages and activity rows say "P" whatever
// the id is.
types::ProviderConfig config(std::string id, std::string base_url, std::string preset = "openai") {
  return {.id = id,
          .name = "P",
          .preset = std::move(preset),
          .base_url = std::move(base_url),
          .enabled = true};
}

class ModelLists : public ::testing::Test {
protected:
  // Both members are already built when this body runs, so the fake Ollama's address can go into
  // the endpoint setting. env.call finds the commands only after they are registered.
  ModelLists() {
    providers::register_model_commands(env.dispatcher);
    env.set("endpoint", ollama.url());
  }
  // With no key given, a new provider stays without one, while a provider saved again can still be
  // asked. A failed ASSERT leaves this helper only, not the calling test.
  void add(const types::ProviderConfig& p, std::optional<std::string> key = "sk-test-key") {
    auto saved = providers::save_provider(env.app, p, key);
    ASSERT_TRUE(saved) << saved.error();
  }
  // Returns the "Tested" rows as "level text". Callers take back() as the row of the latest test,
  // so they depend on the store listing older rows first.
  std::vector<std::string> activity() {
    // The temporary lock lasts until the end of this statement, so the database is free again
    // before the rows are looked through.
    auto rows = store::list_activity_db(env.app.db->lock().conn(), 100);
    std::vector<std::string> out;
    for (const auto& row : *rows)
      if (row.text.starts_with("Tested")) out.push_back(row.level + " " + row.text);
    return out;
  }
  support::AppEnv env;
  support::FakeOllama ollama;
};

// Per million tokens these prices come to 3.0 in and 15.0 out.
const Json kPricedModel = {{"id", "vendor/model-x"},
                           {"context_length", 128000},
                           {"pricing", {{"prompt", "0.000003"}, {"completion", "0.000015"}}},
                           {"supported_parameters", {"tools", "temperature"}}};

TEST_F(ModelLists, MergedListCachesAndSaveForgets) {
  ollama.tags(Json::array({{{"name", "qwen3:8b"}, {"size", 1}, {"modified_at", ""}}}));
  support::FakeOpenAi ai("/v1");
  // A copy gets the name, so the shared constant stays nameless for the other tests.
  Json named = kPricedModel;
  named["name"] = "Vendor Model X";
  ai.on("GET", "/v1/models", support::Reply::json({{"data", {named, "x-plain"}}}));
  add(config("p", ai.base_url()));

  auto all = env.call("list_all_models");
  ASSERT_TRUE(all) << all.error();
  // Comparing the dumped text fixes field order and nulls too. Local models come first; cloud ids
  // are "provider::model". A model that is not free has a null price_free here, not false, and a
  // model without a display name falls back to its label.
  EXPECT_EQ(types::dump(*all),
            R"([{"id":"qwen3:8b","label":"qwen3:8b","source":"local","provider_id":null,)"
            R"("provider_name":null,"tools_hint":null,"context_length":null,"price_in":null,)"
            R"("price_out":null,"price_free":null,"output_text":true,"display_name":"qwen3:8b"},)"
            R"({"id":"p::vendor/model-x","label":"vendor/model-x","source":"cloud",)"
            R"("provider_id":"p","provider_name":"P","tools_hint":true,"context_length":128000,)"
            R"("price_in":3.0,"price_out":15.0,"price_free":null,"output_text":true,)"
            R"("display_name":"Vendor Model X"},)"
            R"({"id":"p::x-plain","label":"x-plain","source":"cloud","provider_id":"p",)"
            R"("provider_name":"P","tools_hint":null,"context_length":null,"price_in":null,)"
            R"("price_out":null,"price_free":null,"output_text":true,"display_name":"x-plain"}])");
  EXPECT_EQ(ai.last().header("Authorization"), "Bearer sk-test-key");

  ASSERT_TRUE(env.call("list_all_models"));
  // Still one request: the second merged list came from the cache.
  EXPECT_EQ(ai.count("GET", "/v1/models"), 1u);
  // Saving the same provider again, with nothing changed and no new key, drops its cached list, so
  // the next call sends a second request.
  add(config("p", ai.base_url()), std::nullopt);
  ASSERT_TRUE(env.call("list_all_models"));
  EXPECT_EQ(ai.count("GET", "/v1/models"), 2u);
}

// A listed answer decides in both directions. Without one, "embed" anywhere in the model's name,
// in either letter case, means it does not chat; the part before "::" is left out of that search.
TEST(ChatRule, ListedWordFirstThenTheName) {
  struct Case {
    std::optional<bool> listed;
    std::string model;
    bool chats;
  };
  const Case cases[] = {
      {std::nullopt, "qwen3:8b", true},
      {std::nullopt, "embeddinggemma:300m", false},
      {std::nullopt, "Snowflake-Arctic-EMBED", false},
      {std::nullopt, "p::text-embedding-3-small", false},
      {std::nullopt, "embed::turbo-chat", true}, // the provider id is not read
      {true, "qwen3-embed-chat", true},
      {false, "p::turbo-chat", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(providers::can_chat(c.listed, c.model), c.chats) << c.model;
}

TEST_F(ModelLists, LocalEmbeddingModelsAnswerNoText) {
  ollama.tags(Json::array({
      {{"name", "embeddinggemma:300m"}, {"modified_at", "1"}, {"details", {{"family", "gemma3"}}}},
      {{"name", "nomic-embed-text"}, {"modified_at", "1"}, {"details", {{"family", "nomic-bert"}}}},
      {{"name", "qwen3-embed-chat"}, {"modified_at", "1"}, {"details", {{"family", "qwen3"}}}},
  }));
  // The reply is worked out from the model named in each request, so the three local models can
  // answer differently under one path.
  ollama.on_each("POST", "/api/show", [](const support::Received& request) {
    const std::string name = request.json()["model"];
    if (name == "embeddinggemma:300m")
      return support::Reply::json({{"capabilities", {"embedding"}}});
    // "completion" outweighs the "embed" in this model's name, so it still counts as answering
    // text.
    if (name == "qwen3-embed-chat")
      return support::Reply::json({{"capabilities", {"completion", "tools"}}});
    // A failed question does not drop the model from the list; nomic-embed-text still appears,
    // with false.
    return support::Reply::json({{"error", "not found"}}, 404);
  });
  auto text_of = [&] {
    std::vector<std::string> out;
    const auto rows = env.call("list_all_models");
    for (const auto& row : *rows)
      out.push_back(row["id"].get<std::string>() + " " + types::dump(row["output_text"]));
    return out;
  };
  const std::vector<std::string> expected{"embeddinggemma:300m false", "nomic-embed-text false",
                                          "qwen3-embed-chat true"};
  EXPECT_EQ(text_of(), expected);
  // Known capabilities are asked once; a failed question is asked again.
  EXPECT_EQ(text_of(), expected);
  // Three questions in the first round, and one more in the second for the model that got a 404: 3
  // + 1 = 4.
  EXPECT_EQ(ollama.count("POST", "/api/show"), 4u);
}

// A call that no other source prices takes its provider's listed price; the
// unpriced calls before the listing was read are priced then, priced ones
// stay.
TEST_F(ModelLists, ListedPricesPriceCallsLast) {
  support::FakeOpenAi ai;
  ai.on("GET", "/models",
        support::Reply::json(
            {{"data",
              {{{"id", "agent-model"},
                {"pricing", {{"prompt", "0.000003"}, {"completion", "0.000015"}}}},
               {{"id", "own-price"},
                {"pricing", {{"prompt", "0.000001"}, {"completion", "0.000001"}}}}}}}));
  add(config("fake", ai.base_url()));
  // The user's own prices for a million of each cost 1 + 2 = 3.00; the listed ones would give 1 +
  // 1 = 2.00. The two sums differ, so the result shows which source was used.
  env.set("usage_prices", {{"fake::own-price", {{"input", 1}, {"output", 2}}}});
  // With a million tokens each way, a call's cost is simply the input price plus the output price.
  const usage::ReplyTokens million{.input = 1'000'000, .output = 1'000'000};
  usage::record_call_cached(env.app, "chat", "fake::agent-model", million, 0, "before");
  usage::record_call_cached(env.app, "chat", "fake::own-price", million, 0, "own");
  // Gives one text per call: ref, cost, cost source, and 1 or 0 for whether a price date is set.
  // coalesce turns a NULL cost into -1.00, since SQLite's printf would show it as 0.00, like a
  // free call. The lock ends with the lambda, before the next command runs.
  auto costs = [&] {
    auto db = env.app.db->lock();
    auto select =
        db.conn().prepare("SELECT ref || ' ' || printf('%.2f', coalesce(cost, -1)) || ' ' "
                          "|| cost_source || ' ' || (price_as_of != '') FROM usage "
                          "ORDER BY ref");
    std::vector<std::string> out;
    while (select && select->step().value_or(false))
      out.push_back(select->text(0).value_or(""));
    return out;
  };
  EXPECT_EQ(costs(), (std::vector<std::string>{"before -1.00 unpriced 0", "own 3.00 computed 0"}));

  // Reading the list has a side effect on stored usage: the unpriced call gets its cost here, 3 +
  // 15 = 18.00, with a price date.
  ASSERT_TRUE(env.call("list_all_models"));
  usage::record_call_cached(env.app, "chat", "fake::agent-model", million, 0, "after");
  EXPECT_EQ(costs(), (std::vector<std::string>{"after 18.00 listed 1", "before 18.00 listed 1",
                                               "own 3.00 computed 0"}));
}

TEST_F(ModelLists, ProvidersAreAskedInParallelAndFailuresLeftOut) {
  support::FakeOpenAi a, b, broken;
  // Two waits of 2 s would take at least 4 s one after the other and about 2 s side by side; the 3
  // s limit below lies between them.
  a.on("GET", "/models", support::Reply::json({{"data", {{{"id", "a1"}}}}}).wait(2s));
  b.on("GET", "/models", support::Reply::json({{"data", {{{"id", "b1"}}}}}).wait(2s));
  broken.on("GET", "/models", support::Reply::json({{"error", "down"}}, 500));
  add(config("slow-a", a.base_url()));
  add(config("slow-b", b.base_url()));
  add(config("broken", broken.base_url()));
  // The disabled provider points at a server that works, so asking it by mistake would show up as
  // "off::a1".
  auto off = config("off", a.base_url());
  off.enabled = false;
  add(off);
  add(config("img", broken.base_url(), "sdwebui"));

  auto start = std::chrono::steady_clock::now();
  auto all = env.call("list_all_models");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(all) << all.error();
  EXPECT_LT(took, 3s);
  std::vector<std::string> got;
  for (const auto& row : *all)
    got.push_back(row["id"]);
  // The order is compared too, although either slow provider may answer first.
  EXPECT_EQ(got, (std::vector<std::string>{"slow-a::a1", "slow-b::b1"}));
}

TEST_F(ModelLists, HandTypedModelsAndProviderModels) {
  support::FakeOpenAi ai;
  ai.models({"listed"});
  auto p = config("typed", ai.base_url());
  // Typed names are trimmed and then left out if already present: "listed" is in the server's
  // list, and " extra " and "extra" become one.
  p.manual_models = std::vector<std::string>{"listed", " extra ", "extra"};
  // A disabled provider can still be asked for its own models; being disabled keeps it out of the
  // merged list.
  p.enabled = false;
  add(p);
  EXPECT_EQ(*env.call("provider_models", {{"id", "typed"}}), Json({"listed", "extra"}));

  support::FakeOpenAi down;
  down.on("GET", "/models", support::Reply::json({{"error", "no"}}, 503));
  p = config("typed-down", down.base_url());
  p.manual_models = std::vector<std::string>{"x", "x"};
  add(p);
  // When the server fails, the typed names stand in for the list just as they were typed, repeats
  // included.
  EXPECT_EQ(*env.call("provider_models", {{"id", "typed-down"}}), Json({"x", "x"}));
  // With no typed names to fall back on, the same failure reaches the caller, and its message
  // names the provider.
  add(config("plain-down", down.base_url()));
  auto failed = env.call("provider_models", {{"id", "plain-down"}});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("P"), std::string::npos) << failed.error();
  EXPECT_EQ(env.call("provider_models", {{"id", "nope"}}).error(),
            "That provider no longer exists.");
}

TEST_F(ModelLists, TestProvider) {
  support::FakeOpenAi ai;
  ai.on("GET", "/models", support::Reply::json({{"data", {kPricedModel}}}));
  auto nokey = config("nokey", ai.base_url());
  nokey.enabled = false; // kept out of the merged list below
  add(nokey, std::nullopt);
  // The key is checked before anything is sent: no request, no measured time and no activity row.
  EXPECT_EQ(types::dump(*env.call("test_provider", {{"id", "nokey"}})),
            R"({"ok":false,"model_count":0,"latency_ms":0,"error":"No API key saved for P."})");
  EXPECT_EQ(ai.count("GET", "/models"), 0u);
  EXPECT_TRUE(activity().empty());

  add(config("good", ai.base_url()));
  auto ok = env.call("test_provider", {{"id", "good"}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["ok"], true);
  EXPECT_EQ((*ok)["model_count"], 1);
  EXPECT_TRUE((*ok)["error"].is_null());
  // The time differs from run to run, so the expected activity text is built from the value in the
  // reply.
  auto ms = (*ok)["latency_ms"].get<std::uint64_t>();
  EXPECT_EQ(activity(),
            (std::vector<std::string>{fmt::format("info Tested P: 1 model, {} ms", ms)}));
  // The test refreshed the cache: the merged list asks nothing more.
  ASSERT_TRUE(env.call("list_all_models"));
  EXPECT_EQ(ai.count("GET", "/models"), 1u);

  support::FakeOpenAi leaky;
  // The server repeats the key in its error body, and the message passed on must not contain it.
  leaky.on("GET", "/models", support::Reply::text("bad key sk-test-key", 401));
  add(config("leaky", leaky.base_url()));
  auto bad = *env.call("test_provider", {{"id", "leaky"}});
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["error"].get<std::string>().find("sk-test-key"), std::string::npos) << bad;
  EXPECT_TRUE(activity().back().starts_with("warn Tested P: failed (")) << activity().back();

  // An empty key does not stop a "custom" provider: the complaint about the reply's content shows
  // that the request was sent.
  add(config("custom", leaky.base_url(), "custom"), "");
  leaky.on("GET", "/models", support::Reply::text("not json"));
  EXPECT_EQ((*env.call("test_provider", {{"id", "custom"}}))["error"],
            "P sent a model list that is not JSON.");
}

TEST_F(ModelLists, ImageServerIsTestedThroughItsStatus) {
  support::FakeServer sd;
  sd.on("GET", "/sdapi/v1/sd-models",
        support::Reply::json(Json::array({{{"title", "a.safetensors"}, {"model_name", "a"}}})));
  // The slashes at the end must be trimmed before the path is joined on, or the request would miss
  // the registered path. No key is needed for this preset.
  add(config("sd", sd.url() + "///", "sdwebui"), std::nullopt);
  auto test = *env.call("test_provider", {{"id", "sd"}});
  EXPECT_EQ(test["ok"], true);
  EXPECT_EQ(test["model_count"], 1);
  EXPECT_TRUE(activity().back().starts_with("info Tested P: 1 image model, ")) << activity().back();
  // Image models count in the test result but are not offered as models of the provider.
  EXPECT_EQ(*env.call("provider_models", {{"id", "sd"}}), Json::array());
}

} // namespace
