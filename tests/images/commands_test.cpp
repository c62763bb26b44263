/*
 * Runs the image commands through a dispatcher and compares their JSON replies, error texts and
 * activity log rows. A test builds an environment that registers the commands, stores a provider
 * list in the settings, then calls commands by name; log rows come back from the same app's
 * database. Local image servers are played by a fake that is scripted before the call and records
 * the requests it receives.
 */
#include <gtest/gtest.h>

#include <thread>

#include "images/commands.h"
#include "images/gallery.h"
#include "images/transport.h"
#include "store/db.h"
#include "store/settings.h"
#include "support/app_env.h"
#include "support/fake_server.h"

namespace {

using namespace std::chrono_literals;
using types::Json;

// The eight-byte PNG signature plus one byte: enough for code that tells formats by leading bytes,
// though no decoder could read it as a picture.
const std::string kPng = "\x89PNG\r\n\x1a\nx";

struct Env : support::AppEnv {
  Env() { images::register_commands(dispatcher); }
  void providers(Json list) { set("providers", std::move(list)); }
  // Flattens a row to "level source text", oldest first, so back() is the newest row.
  std::vector<std::string> log() {
    std::vector<std::string> rows;
    auto entries = store::list_activity_db(app.db->lock().conn(), 1000);
    for (const auto& e : entries.value())
      rows.push_back(e.level + " " + e.source + " " + e.text);
    return rows;
  }
};

// The name differs from the id, so an error text shows which of the two it used.
Json provider(std::string id, std::string preset, std::string base, bool enabled = true) {
  return {{"id", id},
          {"name", "P-" + id},
          {"preset", preset},
          {"base_url", base},
          {"enabled", enabled}};
}

// Keys in extra replace the defaults. The prompt is padded with spaces so that trimming shows up
// in log rows and sent bodies.
Json request(std::string provider_id, Json extra = Json::object()) {
  Json r = {{"provider_id", provider_id}, {"model", "sdxl"}, {"prompt", " a cat "}, {"count", 1}};
  for (auto& [k, v] : extra.items())
    r[k] = v;
  return {{"req", r}};
}

TEST(GenerateImage, RefusalsAndTheirLogLines) {
  Env env;
  env.providers(Json::array({provider("or", "openrouter", "https://r", false),
                             provider("or2", "openrouter", "https://r"),
                             provider("gm", "gemini", "https://g")}));
  EXPECT_EQ(env.call("generate_image", request("or")).error(),
            "P-or is disabled. Enable it in Settings > Providers.");
  EXPECT_EQ(env.call("generate_image", request("or2")).error(),
            "P-or2 does not offer image generation here. Use a Gemini or OpenAI provider, or a "
            "local image server.");
  EXPECT_EQ(env.call("generate_image", request("gm")).error(),
            "No API key saved for P-gm. Add one in Settings > Providers.");
  // This provider still has no key, so getting the count message shows that the request is
  // validated before the key is looked up.
  EXPECT_EQ(env.call("generate_image", request("gm", {{"count", 5}})).error(),
            "Count must be between 1 and 4.");
  // The four refusals above happen before the start of a generation is logged, so they leave no
  // row.
  EXPECT_TRUE(env.log().empty());
  ASSERT_TRUE(secrets::set("provider:gm", "key"));
  // Nine images are one over the limit. This failure comes after the start row is written, so the
  // log holds an info row and then a warning that repeats the reply's text.
  EXPECT_EQ(env.call("generate_image",
                     request("gm", {{"input_images", std::vector<std::string>(9, "a.png")}}))
                .error(),
            "At most 8 input images are allowed.");
  EXPECT_EQ(env.log(), (std::vector<std::string>{
                           "info images Editing image via P-gm (sdxl): a cat",
                           "warn images Image generation failed: At most 8 input images are "
                           "allowed."}));
  EXPECT_TRUE(env.call("generate_image", {{"req", {{"provider_id", "gm"}}}})
                  .error()
                  .starts_with("invalid args `req` for command `generate_image`: "));
}

TEST(GenerateImage, SavesAndLogsALocalGeneration) {
  Env env;
  support::FakeSdWebUi sd;
  // The trailing slash on the base URL must not upset the joined request paths.
  env.providers(Json::array({provider("sd", "sdwebui", sd.url() + "/")}));
  // One request may return several images, and both are saved although count is 1. They arrive
  // without a declared type, so the second gets .jpg from its leading bytes.
  sd.draws({images::encode_base64(kPng), images::encode_base64("\xFF\xD8\xFFj")});
  auto records = env.call("generate_image", request("sd", {{"count", 1}}));
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0]["provider_id"], "local");
  EXPECT_TRUE((*records)[1]["path"].get<std::string>().ends_with(".jpg"));
  EXPECT_EQ(sd.last().json()["prompt"], "a cat");
  // A limit of 0 is raised to 1 and does not mean an empty list.
  auto listed = env.call("list_images", {{"limit", 0}});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  auto rows = env.log();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[1].starts_with("info images 2 images saved in ")) << rows[1];
  EXPECT_TRUE(rows[1].ends_with(" s")) << rows[1];
  const std::string id = (*records)[0]["id"];
  EXPECT_EQ(env.call("delete_image", {{"id", id}}).value(), Json(nullptr));
  // The second delete fails and adds no row, so the newest row is still the one from the first
  // delete.
  EXPECT_EQ(env.call("delete_image", {{"id", id}}).error(), "That image no longer exists.");
  EXPECT_EQ(env.log().back(), "info images Deleted image " + id);
}

TEST(GenerateImage, CancelInterruptsALocalServer) {
  Env env;
  support::FakeSdWebUi sd;
  env.providers(Json::array({provider("sd", "sdwebui", sd.url())}));
  sd.draws(support::Reply::hang());
  sd.interrupt();
  // With nothing running no interrupt is posted either, which is why the count at the end is
  // exactly one.
  EXPECT_EQ(env.call("cancel_image").value(), Json(nullptr)); // stores nothing
  auto answer =
      std::async(std::launch::async, [&] { return env.call("generate_image", request("sd")); });
  // Waits up to 2 s (200 × 10 ms) for the request to reach the server. A cancel sent before the
  // generation starts would have nothing to stop, and the hanging reply would then keep it
  // waiting.
  for (int i = 0; i < 200 && sd.count("POST", "/sdapi/v1/txt2img") == 0; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sd.count("POST", "/sdapi/v1/txt2img"), 1u);
  ASSERT_TRUE(env.call("cancel_image"));
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get().error(), "Cancelled.");
  EXPECT_EQ(sd.count("POST", "/sdapi/v1/interrupt"), 1u);
  EXPECT_EQ(env.log().back(), "warn images Image generation failed: Cancelled.");
  EXPECT_TRUE(images::list(env.app.data_dir, 10).empty());
}

TEST(ImageModels, LocalRowsFirstThenKeyedCloudProviders) {
  Env env;
  EXPECT_EQ(env.call("image_models").value(), Json::array());
  support::FakeSdWebUi sd;
  sd.models(Json::array({{{"title", "a"}}}));
  std::string gone;
  {
    // Destroying the server at the end of the block leaves a URL where nothing listens.
    support::FakeServer stopped;
    gone = stopped.url();
  }
  env.providers(
      Json::array({provider("g1", "gemini", "https://g"), provider("o1", "openai", "https://o"),
                   provider("g2", "gemini", "https://g"), provider("or", "openrouter", "https://r"),
                   provider("down", "sdwebui", gone), provider("off", "sdwebui", gone, false),
                   provider("sd", "sdwebui", sd.url())}));
  // g2 has no key and so gets no rows; "or" has one, but its preset offers no image models.
  env.set("providers_keyed", Json::array({"g1", "o1", "or"}));
  auto rows = env.call("image_models");
  ASSERT_TRUE(rows);
  std::vector<std::string> ids;
  for (const auto& row : *rows)
    ids.push_back(row["id"]);
  // The local model leads although its provider is configured last. The unreachable and the
  // disabled server add no rows and do not fail the call.
  EXPECT_EQ(ids,
            (std::vector<std::string>{"sd::a", "g1::gemini-3.1-flash-image",
                                      "g1::gemini-3-pro-image", "g1::gemini-2.5-flash-image",
                                      "o1::gpt-image-2.5-flare", "o1::gpt-image-2.5-sunburst"}));
  EXPECT_EQ((*rows)[1]["aspect_ratios"].size(), 10u);
  EXPECT_EQ((*rows)[4]["aspect_ratios"], Json::array({"1:1", "3:2", "2:3"}));
  EXPECT_EQ((*rows)[4]["local"], false);

  auto statuses = env.call("local_image_status");
  ASSERT_TRUE(statuses);
  // Status covers the enabled local servers in configured order: the unreachable one, then the
  // running one.
  ASSERT_EQ(statuses->size(), 2u);
  EXPECT_EQ((*statuses)[0]["ok"], false);
  EXPECT_EQ((*statuses)[1]["model_count"], 1);
}

TEST(LocalImageProgress, ClampsAndReadsTheEta) {
  Env env;
  support::FakeSdWebUi sd;
  // Progress is answered even for a disabled provider, and with two slashes to strip from its URL.
  env.providers(Json::array(
      {provider("sd", "sdwebui", sd.url() + "//", false), provider("g", "gemini", sd.url())}));
  auto progress = [&](Json reply) {
    sd.progress(reply);
    return types::dump(env.call("local_image_progress", {{"providerId", "sd"}}).value());
  };
  // Progress is clamped to 0..1, so 1.7 becomes 1.0 and -0.2 becomes 0.0; an ETA of 0 is reported
  // as unknown.
  EXPECT_EQ(progress({{"progress", 1.7}, {"eta_relative", 0}}),
            R"({"progress":1.0,"eta_secs":null})");
  EXPECT_EQ(progress({{"progress", -0.2}, {"eta_relative", 12.5}}),
            R"({"progress":0.0,"eta_secs":12.5})");
  EXPECT_EQ(progress({{"progress", 0.3}, {"eta_relative", 0.1}}),
            R"({"progress":0.3,"eta_secs":0.1})");
  EXPECT_EQ(progress({{"eta_relative", 3}}), "null");
  EXPECT_EQ(sd.last().query, "skip_current_image=true");
  // Provider g points at the same fake, so a request sent for it by mistake would raise this
  // count.
  const auto asked = sd.requests().size();
  EXPECT_EQ(env.call("local_image_progress", {{"providerId", "g"}}).value(), Json(nullptr));
  EXPECT_EQ(env.call("local_image_progress", {{"providerId", "x"}}).value(), Json(nullptr));
  EXPECT_EQ(sd.requests().size(), asked);
}

} // namespace
