/*
 * Resolves model references against stored providers and keys, and checks whether each leads to
 * the local endpoint, a cloud target or a refusal. The fixture fills the settings and the keychain
 * before each test, and a helper flattens the result into one string, so that successes and errors
 * fit the same table. Later tests change that stored state and resolve again.
 */
#include "llm/route/resolve.h"

#include <gtest/gtest.h>

#include "providers/configs.h"
#include "support/test_app.h"

namespace {

using types::Json;

struct ResolveTest : testing::Test {
  support::TestApp t;

  void SetUp() override {
    t.set("providers", Json::parse(R"([
      {"id":"openai","name":"OpenAI","preset":"openai","base_url":"https://api.openai.com/v1","enabled":true},
      {"id":"off","name":"Off","preset":"sdwebui","base_url":"http://127.0.0.1:7860","enabled":false},
      {"id":"img","name":"Images","preset":"sdwebui","base_url":"http://127.0.0.1:7860","enabled":true},
      {"id":"nokey","name":"NoKey","preset":"openai","base_url":"https://x","enabled":true},
      {"id":"mine","name":"Mine","preset":"custom","base_url":"http://localhost:8080/v1","enabled":true},
      {"id":"openrouter","name":"OpenRouter","preset":"openrouter","base_url":"https://openrouter.ai/api/v1","enabled":true,"extra_headers":{"x-title":"Own"}}
    ])"));
    // All keys live in one keychain item as a JSON object, under the prefix "provider:" and the
    // provider's id.
    t.keychain->set_item("secrets-v1",
                         R"({"provider:openai":"sk-openai","provider:openrouter":"sk-or"})");
  }

  // Folds the three outcomes into one line: the error sentence itself, "local" with the endpoint,
  // or "cloud" with name, model, key and headers. A dash stands for no key.
  std::string outcome(std::string_view reference) {
    auto backend = llm::resolve(t.app, reference);
    if (!backend) return backend.error();
    if (auto* local = std::get_if<llm::Ollama>(&*backend)) return "local " + local->endpoint;
    const auto& target = std::get<llm::OpenAi>(*backend).target;
    std::string out =
        "cloud " + target.name + " " + target.model + " key=" + target.key.value_or("-");
    for (const auto& [name, value] : target.headers)
      out += " " + name + ":" + value;
    return out;
  }
};

TEST_F(ResolveTest, ReferencesAndTheirSentences) {
  // The first "::" splits id from model, so later ones stay in the model name. If either side is
  // empty, the whole reference is taken as local. Ids are matched by exact case. The provider
  // "off" is also an image preset, so its sentence shows that the disabled check comes first. A
  // custom provider works without a key, while the openai preset is refused.
  const std::pair<std::string, std::string> cases[] = {
      {"qwen3:8b", "local http://127.0.0.1:11434"},
      {"::gpt-4o", "local http://127.0.0.1:11434"},
      {"openai::", "local http://127.0.0.1:11434"},
      {"openai::gpt-4o", "cloud OpenAI gpt-4o key=sk-openai"},
      {"openrouter::vendor/model::variant",
       "cloud OpenRouter vendor/model::variant key=sk-or x-title:Own"},
      {"OpenAI::gpt-4o", "The provider \"OpenAI\" no longer exists. Pick another model."},
      {"gone::m", "The provider \"gone\" no longer exists. Pick another model."},
      {"off::m", "Off is disabled. Enable it in Settings > Providers."},
      {"img::m", "Images only makes images (Zadod Adadav). Pick a chat model."},
      {"nokey::m", "No API key saved for NoKey. Add one in Settings > Cloud providers."},
      {"mine::m", "cloud Mine m key=-"},
  };
  for (const auto& [reference, want] : cases)
    EXPECT_EQ(outcome(reference), want) << reference;

  // A key saved after the first lookup is used by the next one.
  ASSERT_TRUE(secrets::set("provider:mine", "sk-mine"));
  EXPECT_EQ(outcome("mine::m"), "cloud Mine m key=sk-mine");
}

TEST_F(ResolveTest, UnreadableProvidersAndBadEndpoint) {
  // A value that is not a list and a row lacking required fields end alike: the provider is
  // reported as gone.
  for (Json bad : {Json("not a list"), Json::parse(R"([{"id":"openai","name":"OpenAI"}])")}) {
    t.set("providers", bad);
    EXPECT_EQ(outcome("openai::gpt-4o"),
              "The provider \"openai\" no longer exists. Pick another model.");
  }
  // The providers setting is still unreadable here, yet a local reference gets as far as the
  // endpoint check.
  t.set("endpoint", "localhost");
  EXPECT_EQ(outcome("llama3"),
            "Invalid Ollama endpoint \"localhost\": it must start with http:// or https://");
}

TEST_F(ResolveTest, KeychainFailureCountsAsNoKey) {
  t.keychain->fail_reads(true);
  secrets::use_backend(t.keychain);
  // The fixture did store a key for this provider, so the sentence comes from the failed read
  // alone.
  EXPECT_EQ(outcome("openai::gpt-4o"),
            "No API key saved for OpenAI. Add one in Settings > Cloud providers.");
}

} // namespace
