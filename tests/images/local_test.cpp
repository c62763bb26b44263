/*
 * Checks how the models and the state of a local image server are worked out from its HTTP
 * replies. The parser is fed literal JSON, while the model list and the status go through a
 * net::Client to a FakeServer whose URL server() wraps in a provider entry. The model list is
 * asked for first, and the options reply matters when that list is empty. Failures must come back
 * as sentences a user can act on, naming the provider or the address.
 */
#include <gtest/gtest.h>

#include "images/local.h"
#include "support/fake_server.h"

namespace {

using types::Json;

// base_url is taken over untouched, so callers can add trailing slashes to test how they are cut.
types::ProviderConfig server(std::string base_url) {
  return {.id = "sd",
          .name = "Draw",
          .preset = "sdwebui",
          .base_url = std::move(base_url),
          .enabled = true};
}

TEST(ParseSdModels, TitleThenModelName) {
  // Each pair is title, then model name. Either one fills in for the other when it is absent or
  // not a text: "only" has no title and "bare" has a numeric name. The row with just a numeric
  // title and the row that is no object are dropped.
  auto pairs = images::parse_sd_models(Json::array({{{"title", "t.ckpt"}, {"model_name", "t"}},
                                                    {{"model_name", "only"}},
                                                    {{"title", 5}},
                                                    "text",
                                                    {{"title", "bare"}, {"model_name", 1}}}));
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(pairs, (P{{"t.ckpt", "t"}, {"only", "only"}, {"bare", "bare"}}));
  EXPECT_TRUE(images::parse_sd_models(Json::object()).empty());
}

TEST(LocalModels, ListsRowsOrFallsBackToTheCurrentCheckpoint) {
  net::Client client;
  support::FakeServer sd;
  sd.on("GET", "/sdapi/v1/sd-models",
        support::Reply::json(Json::array({{{"title", "a.safetensors"}, {"model_name", "a"}}})));
  // The extra slashes must be cut before the path is added, or the request would miss the
  // registered route. The id in the expected row is the provider id, "::" and the title.
  auto rows = images::local_models(client, server(sd.url() + "///"));
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(types::dump(types::to_json((*rows)[0])),
            R"({"id":"sd::a.safetensors","model":"a.safetensors","label":"a","provider_id":"sd",)"
            R"("provider_name":"Draw","supports_edit":true,"aspect_ratios":["1:1","2:3","3:2",)"
            R"("3:4","4:3","4:5","5:4","9:16","16:9","21:9"],"local":true})");

  support::FakeServer fallback;
  // An empty list is no failure; it makes the options reply supply the single model.
  fallback.on("GET", "/sdapi/v1/sd-models", support::Reply::json(Json::array()));
  fallback.on("GET", "/sdapi/v1/options",
              support::Reply::json({{"sd_model_checkpoint", "  dream  "}}));
  auto status = images::local_status(client, server(fallback.url() + "/"));
  // The status keeps the base URL as configured, slash included, and counts the fallback as one
  // model.
  EXPECT_EQ(types::dump(types::to_json(status)),
            R"({"provider_id":"sd","provider_name":"Draw","base_url":")" + fallback.url() +
                R"(/","ok":true,"model_count":1,"error":null})");
  rows = images::local_models(client, server(fallback.url()));
  // The checkpoint name is trimmed for the label, but the model id is the fixed word default.
  EXPECT_EQ((*rows)[0].label, "Current model (dream)");
  EXPECT_EQ((*rows)[0].model, "default");

  // "model" wins even when it is not a text.
  fallback.on("GET", "/sdapi/v1/options",
              support::Reply::json({{"model", 3}, {"sd_model_checkpoint", "x"}}));
  // The number 3 gives no name, and the search does not go on to "x", so the label stays bare.
  EXPECT_EQ((*images::local_models(client, server(fallback.url())))[0].label, "Current model");
}

TEST(LocalModels, FailuresBecomeSentences) {
  net::Client client;
  support::FakeServer broken;
  broken.on("GET", "/sdapi/v1/options", support::Reply::json({{"error", "x"}}, 500));
  auto failed = images::local_status(client, server(broken.url() + "//"));
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.model_count, 0u);
  EXPECT_EQ(failed.error, "Something answered at " + broken.url() +
                              " (HTTP 500) but it doesn't look like an image server. Draw Things: "
                              "turn on API Server with protocol HTTP. Stable Diffusion WebUI: "
                              "start it with --api.");

  // Nothing listens at this address once the server stops, so the request fails to connect instead
  // of getting a status.
  std::string stopped_url = broken.url();
  broken.stop();
  auto stopped = images::local_models(client, server(stopped_url + "/"));
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().starts_with("Draw isn't running at " + stopped_url + ". "))
      << stopped.error();
  EXPECT_TRUE(stopped.error().ends_with(" Then try again.")) << stopped.error();
}

} // namespace
