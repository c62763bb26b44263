/*
 * Checks the layer between an image request and its provider: sending, decoding image data,
 * guessing its type, and resolving a provider or model id. The sending tests build a Target, let
 * send_error aim it at a FakeServer with one canned reply, and compare the sentence that comes
 * back. Local and cloud targets get different sentences for the same kind of failure, and cloud
 * ones must not leak the key. The resolving test works on a TestApp, whose stored providers and
 * secrets decide each outcome.
 */
#include <gtest/gtest.h>

#include "images/target.h"
#include "images/transport.h"
#include "support/fake_server.h"
#include "support/test_app.h"

namespace {

using types::Json;

// A local target carries no key.
images::Target local_target(std::string base) {
  return {.kind = images::Kind::SdWebUi, .base_url = std::move(base), .provider_name = "Draw"};
}
// The key is a recognisable text, so the redaction test can search the sentences for it.
images::Target cloud_target(std::string base) {
  return {.kind = images::Kind::Gemini,
          .base_url = std::move(base),
          .key = "sk-secret-key-1234",
          .provider_id = "g",
          .provider_name = "Gem"};
}

// Runs one POST against a new server that gives this reply and returns the error sentence. A
// success returns "<ok>", so a request that unexpectedly passes shows up as a failed comparison.
// The model is always "m1", which appears in the sentence about unsupported models.
std::string send_error(const images::Target& target, support::Reply reply) {
  support::FakeServer server;
  server.on("POST", "/x", std::move(reply));
  net::Client client;
  // The port is known only once the server runs, so a copy is aimed at it and the caller's target
  // keeps its own base.
  images::Target aimed = target;
  aimed.base_url = server.url();
  auto result = images::send(
      client, {.method = net::Method::Post, .url = server.url() + "/x", .body = "{}"}, aimed, "m1");
  return result ? "<ok>" : result.error();
}

TEST(ImageSend, LocalStatusSentences) {
  // 47 characters of message plus 300 of filler make 347, well past the 200 that may be quoted.
  const std::string oom = "CUDA out of memory. Tried to allocate 2.00 GiB " + std::string(300, 'x');
  // A 500 is split by its text: mentions of CUDA memory or OOM give the memory advice, other texts
  // are quoted with the status. The quoted text may come from detail, from error, from the msg of
  // a validation list, or from a plain body. The last case shows that status 200 still fails when
  // the body is not JSON.
  struct Case {
    support::Reply reply;
    std::string sentence;
  } cases[] = {
      {support::Reply::json({{"detail", oom}}, 500),
       "Draw ran out of memory: " + oom.substr(0, 200) +
           ". Try a smaller aspect ratio or a lighter model."},
      {support::Reply::json({{"error", "torch: CUDA OOM"}}, 500),
       "Draw ran out of memory: torch: CUDA OOM. Try a smaller aspect ratio or a lighter model."},
      {support::Reply::text("no room left", 500),
       "Draw hit an error while drawing (HTTP 500): no room left"},
      {support::Reply::json({{"detail", Json::array({{{"msg", "field required"}}})}}, 422),
       "Draw rejected the request: field required"},
      {support::Reply::text("", 404),
       "Draw is running but has no image API at this address (HTTP 404). Check the base URL; "
       "Stable Diffusion WebUI needs the --api option, Draw Things needs API Server set to HTTP."},
      {support::Reply::text("teapot", 418), "Draw answered HTTP 418: teapot"},
      {support::Reply::text("not json", 200), "Draw sent a reply that is not JSON."},
  };
  for (auto& c : cases)
    EXPECT_EQ(send_error(local_target(""), c.reply), c.sentence);
}

TEST(ImageSend, CloudStatusSentencesAreRedacted) {
  const auto gem = cloud_target("");
  // Status 401 is enough for this sentence; the provider's own message, which repeats the key, is
  // not quoted.
  EXPECT_EQ(send_error(
                gem, support::Reply::json(
                         {{"error", {{"message", "API key not valid: sk-secret-key-1234"}}}}, 401)),
            "Gem rejected the API key (HTTP 401). Check it in Settings > Providers.");
  // The body mentions both a content policy and an unsupported model; the safety sentence must
  // win.
  EXPECT_EQ(send_error(gem, support::Reply::text("content_policy; model not supported", 400)),
            "Gem blocked this request for safety reasons (HTTP 400). Try rephrasing the prompt "
            "or using a different input image.");
  EXPECT_EQ(
      send_error(gem, support::Reply::json(
                          {{"error", {{"message", "Model does not support image output"}}}}, 400)),
      "Gem says the model \"m1\" cannot do this (HTTP 400): Model does not support image "
      "output");
  // Two different leaks: the first text is the target's own key, the second is a bearer token the
  // target knows nothing about.
  const std::string leaked =
      send_error(gem, support::Reply::text("bad key sk-secret-key-1234 Bearer abc.def", 400));
  EXPECT_EQ(leaked.find("sk-secret-key-1234"), std::string::npos) << leaked;
  EXPECT_EQ(leaked.find("abc.def"), std::string::npos) << leaked;
  // The start of the sentence must remain, so redaction replaces the secret parts and not the
  // whole message.
  EXPECT_TRUE(leaked.starts_with("Gem rejected the request (HTTP 400): ")) << leaked;
}

TEST(ImageSend, AStoppedLocalServerIsNotRunning) {
  // Declared outside the block so that the address outlives the server, whose destructor runs at
  // the closing brace.
  std::string base;
  {
    support::FakeServer gone;
    base = gone.url();
  }
  net::Client client;
  auto result = images::send(client, {.method = net::Method::Post, .url = base + "/x"},
                             local_target(base), "m");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Draw isn't running at " + base + ". Draw Things:"))
      << result.error();
  EXPECT_TRUE(result.error().ends_with(" Then try again.")) << result.error();
}

TEST(ImageDecode, StrictStandardBase64) {
  // White space around the data is trimmed, but the first bad case shows that a line break inside
  // it is refused.
  EXPECT_EQ(images::decode(" \n aGVsbG8= \n").value_or("<err>"), "hello");
  EXPECT_EQ(images::decode("aGk=").value_or("<err>"), "hi");
  // In order: an inner line break, missing padding, the two URL-alphabet characters, padding
  // before a data character, leftover bits that are not zero, and too little data for a byte. For
  // "aGl=", l is 37, binary 100101, and its last two bits belong to no byte; k is 36, so "aGk="
  // passes.
  for (std::string_view bad : {"aGVs\nbG8=", "aGVsbG8", "aGk-", "aGk_", "aG=k", "aGl=", "a==="})
    EXPECT_EQ(images::decode(bad).error(),
              "The provider sent image data that could not be decoded.")
        << bad;
}

TEST(ImageSniff, ContentThenFallback) {
  // Known leading bytes win over the fallback type, as in the first three rows. GIF data is not
  // recognised by content, so its type rests on the fallback: image/gif is kept, while text/plain
  // is no image type and becomes image/png.
  struct Case {
    std::string bytes, fallback, type;
  } cases[] = {
      {"\x89PNG....", "image/jpeg", "image/png"},
      {"\xFF\xD8\xFF", "image/png", "image/jpeg"},
      {"RIFF\x01\x02\x03\x04WEBPV", "image/png", "image/webp"},
      {"RIFF\x01\x02\x03\x04WEBP", "image/jpeg", "image/jpeg"}, // 12 bytes: too short
      {"GIF89a", "text/plain", "image/png"},
      {"GIF89a", "image/gif", "image/gif"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(images::sniff(c.bytes, c.fallback), c.type) << c.bytes;
}

TEST(ResolveTarget, ChecksInOrderAndShapesTheBase) {
  support::TestApp t;
  // Several entries break more than one rule, which reveals the order of the checks. "off" also
  // has an unknown preset and an empty address, yet it is reported as disabled.
  t.set("providers", Json::array({{{"id", "off"},
                                   {"name", "Off"},
                                   {"preset", "weird"},
                                   {"base_url", ""},
                                   {"enabled", false}},
                                  {{"id", "or"},
                                   {"name", "Router"},
                                   {"preset", "openrouter"},
                                   {"base_url", "https://r"},
                                   {"enabled", true}},
                                  {{"id", "g"},
                                   {"name", "Gem"},
                                   {"preset", "gemini"},
                                   {"base_url", "https://g/v1beta/openai//"},
                                   {"enabled", true}},
                                  {{"id", "o"},
                                   {"name", "Oai"},
                                   {"preset", "openai"},
                                   {"base_url", "https://o/openai/"},
                                   {"enabled", true}},
                                  {{"id", "sd"},
                                   {"name", "Draw"},
                                   {"preset", "sdwebui"},
                                   {"base_url", "///"},
                                   {"enabled", true}}}));
  auto& app = t.app;
  EXPECT_EQ(images::resolve_target(app, "nope").error(), "The provider \"nope\" no longer exists.");
  EXPECT_EQ(images::resolve_target(app, "off").error(),
            "Off is disabled. Enable it in Settings > Providers.");
  EXPECT_EQ(images::resolve_target(app, "or").error(),
            "Router does not offer image generation here. Use a Gemini or OpenAI provider, or a "
            "local image server.");
  // This must run before the secrets are stored, since it expects the key to be absent.
  EXPECT_EQ(images::resolve_target(app, "g").error(),
            "No API key saved for Gem. Add one in Settings > Providers.");
  // Keys are looked up under "provider:" followed by the provider id.
  ASSERT_TRUE(secrets::set("provider:g", "k1"));
  ASSERT_TRUE(secrets::set("provider:o", "k2"));
  // Gemini loses the trailing slashes and then the /openai suffix, while the OpenAI entry below
  // loses just its slash and keeps /openai.
  EXPECT_EQ(images::resolve_target(app, "g")->base_url, "https://g/v1beta");
  EXPECT_EQ(images::resolve_target(app, "g")->key, "k1");
  EXPECT_EQ(images::resolve_target(app, "o")->base_url, "https://o/openai");
  // No key was stored for "sd", so a local server resolves without one. Its base of three slashes
  // trims down to nothing.
  EXPECT_EQ(images::resolve_target(app, "sd")->base_url, "");

  EXPECT_EQ(images::resolve_model_id(app, "g::gemini-2.5-flash-image")->second,
            "gemini-2.5-flash-image");
  // The id is split at the first "::", so the rest may contain the separator again. Local model
  // names may also hold spaces, brackets and accents.
  EXPECT_EQ(images::resolve_model_id(app, "sd::a::b [x] é")->second, "a::b [x] é");
  // An empty provider, an empty model and a missing separator share one sentence.
  for (std::string_view bad : {"::m", "g::", "gm"})
    EXPECT_EQ(images::resolve_model_id(app, bad).error(),
              "Pick an image model for the agent's image tool.");
  // The rules differ by provider: the Gemini one refuses colons, slashes and more than 80
  // characters, while the local one refuses the tab, a control character.
  for (std::string bad : {std::string("g::a::b"), std::string("g::a/b"),
                          "g::" + std::string(81, 'a'), std::string("sd::a\tb")})
    EXPECT_EQ(images::resolve_model_id(app, bad).error(), "Invalid image model id.") << bad;
  // Exactly 80 characters is still accepted.
  EXPECT_TRUE(images::resolve_model_id(app, "g::" + std::string(80, 'a')));
}

} // namespace
