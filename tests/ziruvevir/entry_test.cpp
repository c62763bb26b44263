// The entry points over a real database, the fake local model server and
// fake providers. Fake providers listen on 127.0.0.1, so their models count
// as served on this computer.
#include <gtest/gtest.h>

#include "providers/configs.h"
#include "providers/lists/models.h"
#include "support/app_env.h"
#include "support/eval_runs.h"
#include "support/fake_server.h"
#include "ziruvevir/entry.h"

namespace {

using namespace ziruvevir;
using types::Json;

// Gives each test its own app environment and a fake Ollama server that the endpoint setting
// points to. Tests add models with installed() and provider(), change settings through env.set,
// and then ask for a pick through the registered command or call the entry functions directly.
class Entry : public ::testing::Test {
protected:
  Entry() {
    // The commands must be registered before pick() can call ziruvevir_pick through the
    // dispatcher.
    register_commands(env.dispatcher);
    env.set("endpoint", ollama.url());
  }
  // Lists one Ollama model. The expected reasons below show that qwen3:8b counts as a known-good
  // agent model, so it qualifies for agent work without a Lab grade.
  void installed() {
    ollama.tags(Json::array({{{"name", "qwen3:8b"}, {"size", 1}, {"modified_at", ""}}}));
  }
  // Starts a separate fake server for each provider and saves it enabled, so its models appear as
  // "id::model". The ASSERT leaves only this helper, not the test that called it.
  void provider(const std::string& id, const std::string& preset, const Json& models) {
    // The reference points into the vector and holds until the next emplace_back. The server
    // itself stays where it is, as the vector owns it through a pointer.
    auto& ai = fakes.emplace_back(std::make_unique<support::FakeOpenAi>());
    ai->on("GET", "/models", support::Reply::json({{"data", models}}));
    auto saved = providers::save_provider(
        env.app,
        {.id = id, .name = id, .preset = preset, .base_url = ai->base_url(), .enabled = true},
        "sk-key");
    ASSERT_TRUE(saved) << saved.error();
  }
  void insert_run(const std::string& created, const Json& run) {
    // The guard from lock() is a temporary that lives to the end of the full expression, so the
    // database stays locked during the insert.
    ASSERT_TRUE(support::insert_eval_run(env.app.db->lock().conn(), created, run));
  }
  // Folds success and failure into one string: a pick is its JSON text, an empty pick is "null",
  // and a failed call starts with "error: ". Tests can then compare the whole answer, reason and
  // source included.
  std::string pick(const Json& args) {
    auto answer = env.call("ziruvevir_pick", args);
    return answer ? types::dump(*answer) : "error: " + answer.error();
  }
  support::AppEnv env;
  support::FakeOllama ollama;
  // Holds the servers for the whole test, since the saved providers keep their base URLs.
  // ExplainsAnEmptyPick also reads its emptiness to tell whether the provider has been added.
  std::vector<std::unique_ptr<support::FakeOpenAi>> fakes;
};

TEST_F(Entry, TaskNamesPinsAndModes) {
  installed();
  // Task names are case-sensitive, so "Chat" is refused, while surrounding spaces are trimmed, so
  // " chat " is accepted.
  EXPECT_EQ(pick({{"task", "Chat"}}),
            R"(error: Unknown autopilot task "Chat" (chat, agent or draft).)");
  EXPECT_EQ(pick({{"task", " chat "}}),
            R"({"model":"qwen3:8b","reason":"first installed model","source":"setting"})");
  // Only the leading "model:" is cut off, so the pinned name keeps its own colon:
  // "model:pinned:7b" gives "pinned:7b". The model is not installed, and a pin does not need it to
  // be.
  env.set("ziruvevir_task_modes", {{"chat", "model:pinned:7b"}});
  EXPECT_EQ(pick({{"task", "chat"}}),
            R"({"model":"pinned:7b","reason":"pinned for chat","source":"setting"})");
  // A mode in the arguments beats the stored pin, which is still set here.
  EXPECT_EQ(pick({{"task", "chat"}, {"mode", "local"}}),
            R"({"model":"qwen3:8b","reason":"known-good agent model, not Lab-tested, local",)"
            R"("source":"lab"})");
  // Drafts drop the fitness filter when nothing fits.
  EXPECT_EQ(pick({{"task", "draft"}, {"mode", "best"}}),
            R"({"model":"qwen3:8b","reason":"no eval data yet — run Evals to rank (known-good )"
            R"x(agent model, not Lab-tested, local)","source":"lab"})x");
}

// Embedding models must be kept out along each route into a pick: installed in Ollama, listed by a
// provider, and saved as the default. With nothing else available, each task has to answer null in
// each mode.
TEST_F(Entry, ModelsThatCannotChatAreNeverPicked) {
  ollama.tags(Json::array({{{"name", "embeddinggemma:300m"}, {"modified_at", ""}},
                           {{"name", "nomic-embed-text"}, {"modified_at", ""}}}));
  // This model states its output as embeddings, while the Ollama entries above carry nothing but a
  // name to judge by.
  provider("p", "openai",
           Json::array({{{"id", "text-embedding"},
                         {"architecture", {{"output_modalities", {"embeddings"}}}}}}));
  env.set("default_model", "nomic-embed-text");
  for (const char* task : {"chat", "agent", "draft"}) {
    // No mode is given and none is stored, so this covers the manual path, including its use of
    // the saved default.
    EXPECT_EQ(pick({{"task", task}}), "null") << task;
    for (const char* mode : {"manual", "local", "economy", "best", "free"})
      EXPECT_EQ(pick({{"task", task}, {"mode", mode}}), "null") << task << " " << mode;
  }
  // The inventory itself drops a default that cannot chat, so code that reads default_model need
  // not test it again.
  EXPECT_EQ(inventory(env.app).default_model, std::nullopt);
}

// A listing of bare ids says nothing of output: the name decides.
TEST_F(Entry, BareIdsNamedEmbedAreNeverPicked) {
  installed();
  // The models are plain strings and not objects, so the listing has no field that describes
  // output.
  provider("p", "openai", Json::array({"text-embedding-3-small", "turbo-chat"}));
  std::vector<std::string> rows;
  // A "?" would mark a row whose output_text was left unset. The expected rows have none, so the
  // value is settled for each model before a pick sees it.
  for (const auto& row : providers::list_all_models_core(env.app))
    rows.push_back(row.id + " " +
                   (row.output_text ? (*row.output_text ? "text" : "no text") : "?"));
  EXPECT_EQ(rows, (std::vector<std::string>{"qwen3:8b text", "p::text-embedding-3-small no text",
                                            "p::turbo-chat text"}));
  // qwen3:8b and turbo-chat remain as candidates, so each mode must return an object. Without that
  // check a null answer would pass the comparison below for the wrong reason.
  for (const char* mode : {"local", "economy", "best", "free"}) {
    auto answer = env.call("ziruvevir_pick", {{"task", "chat"}, {"mode", mode}});
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(answer->is_object()) << mode << ": " << types::dump(*answer);
    EXPECT_NE((*answer)["model"], "p::text-embedding-3-small") << mode;
  }
}

TEST_F(Entry, EconomyByUserPrice) {
  provider("p", "openai", Json::array({{{"id", "cheap"}}, {{"id", "dear"}}}));
  // Prices are keyed by the whole "provider::model" reference. p::cheap is lower for both input
  // and output, so the winner does not depend on how the two are weighed.
  env.set("usage_prices", {{"p::cheap", {{"input", 0.15}, {"output", 0.6}}},
                           {"p::dear", {{"input", 3}, {"output", 15}}}});
  // The fake provider is on this computer: count its models by their price.
  env.set("ziruvevir_mode_cfg", {{"economy", {{"local_providers_free", false}}}});
  EXPECT_EQ(
      pick({{"task", "chat"}, {"mode", "economy"}}),
      R"({"model":"p::cheap","reason":"cheapest priced: $0.15/$0.60 per M","source":"price"})");
}

TEST_F(Entry, FreeModeAndItsFallback) {
  installed();
  // The first model is free by the ":free" ending of its id, and the second carries a price for
  // prompt and completion.
  provider("or", "openrouter",
           Json::array(
               {{{"id", "nvidia/nemotron-3.5-lightning:free"}, {"supported_parameters", {"tools"}}},
                {{"id", "paid"}, {"pricing", {{"prompt", "0.1"}, {"completion", "0.1"}}}}}));
  EXPECT_EQ(pick({{"task", "chat"}, {"mode", "free"}}),
            R"({"model":"or::nvidia/nemotron-3.5-lightning:free","reason":"free on OpenRouter · )"
            R"(Nemotron 3.5 Lightning","source":"free"})");
  // It names tool support, so agent work may take it too.
  EXPECT_EQ(pick({{"task", "agent"}, {"mode", "free"}}),
            R"({"model":"or::nvidia/nemotron-3.5-lightning:free","reason":"free on OpenRouter · )"
            R"(Nemotron 3.5 Lightning","source":"free"})");
  // Barring models that may log prompts removes the ":free" one. Free mode then falls back to the
  // installed model and puts "no free model available" before the usual local reason.
  env.set("ziruvevir_mode_cfg", {{"free", {{"allow_logging", false}}}});
  EXPECT_EQ(pick({{"task", "agent"}, {"mode", "free"}}),
            R"({"model":"qwen3:8b","reason":"no free model available · known-good agent model, )"
            R"(not Lab-tested, local","source":"lab"})");

  types::AgentConfig config{.auto_mode = "free"};
  // Clears allow_logging from the step above. If it stayed, the free model would still be barred
  // and the config would not get it.
  env.set("ziruvevir_mode_cfg", Json::object());
  fill_agent_model(env.app, config);
  EXPECT_EQ(config.model, "or::nvidia/nemotron-3.5-lightning:free");
  // The flag records that the model came from the free pool. A local pick leaves it false, as the
  // next test shows.
  EXPECT_TRUE(config.auto_free);
  // With the Claude harness the model stays empty although auto_mode is the same, so the pick is
  // made only for a harness that takes its model from here.
  types::AgentConfig external{.harness = types::Harness::Claude, .auto_mode = "free"};
  fill_agent_model(env.app, external);
  EXPECT_EQ(external.model, "");
}

TEST_F(Entry, AutoPickEffectiveModeAndLocalOnlyError) {
  installed();
  // auto_pick gives nothing in manual mode even though a model is installed, whereas the
  // ziruvevir_pick command would answer with the first installed one.
  EXPECT_FALSE(auto_pick(env.app, TaskKind::Chat)); // manual: nothing, at once
  env.set("ziruvevir_mode", "local");
  EXPECT_EQ(auto_pick(env.app, TaskKind::Agent)->model, "qwen3:8b");
  // A model of spaces counts as not chosen, so it is filled in like an empty one.
  types::AgentConfig config{.model = "  "};
  fill_agent_model(env.app, config);
  EXPECT_EQ(config.model, "qwen3:8b");
  EXPECT_FALSE(config.auto_free);
  // The message comes from the mode, not from a failed pick: it exists here although qwen3:8b
  // qualifies. It lacks the closing sentence about another computer, which ends in "local.",
  // because the endpoint is on this one.
  EXPECT_FALSE(local_only_error(env.app, TaskKind::Chat)->ends_with("local."));

  // A pin leaves drafts with no mode at all. The agent entry beats the global Local mode, so the
  // Local-only message no longer applies to agents.
  env.set("ziruvevir_task_modes", {{"draft", "model:x"}, {"agent", "best"}});
  EXPECT_FALSE(effective_mode(env.app, TaskKind::Draft));
  EXPECT_EQ(effective_mode(env.app, TaskKind::Agent), Mode::Best);
  EXPECT_FALSE(local_only_error(env.app, TaskKind::Agent));

  // With the per-task entries gone, agents fall under the global Local mode again and the message
  // returns.
  env.set("ziruvevir_task_modes", Json::object());
  // The host is reported in lower case and without its port, so "GPU-Box.lan:11434" becomes
  // "gpu-box.lan".
  env.set("endpoint", "http://GPU-Box.lan:11434");
  EXPECT_EQ(*local_only_error(env.app, TaskKind::Agent),
            "Ziruvevir is on Local and no local model qualifies for agents. Run the Model Lab or "
            "pick a model. Ollama points at another computer (gpu-box.lan), so its models are not "
            "counted as local.");
  EXPECT_EQ(inventory(env.app).remote_host, "gpu-box.lan");
}

// With `explain`, an empty pick says why; the fake provider's models run on
// this computer (loopback) and carry no Lab grade.
TEST_F(Entry, ExplainsAnEmptyPick) {
  // Both models can call tools, so agent cases are not stopped for that reason. Their context of
  // 4096 tokens falls below the 8192 that some cases demand.
  const Json tools_models =
      Json::array({{{"id", "a"}, {"supported_parameters", {"tools"}}, {"context_length", 4096}},
                   {{"id", "b"}, {"supported_parameters", {"tools"}}, {"context_length", 4096}}});
  // One situation that yields no pick: whether the fake provider is present, the command's
  // arguments, the stored mode tuning, and the full explanation expected.
  struct Case {
    const char* name;
    bool provider;
    Json args;
    Json cfg;
    std::string want;
  };
  // Each model is reported under one obstacle. In "two limits" p::a is on the Never choose list
  // and its window is also below 8192, yet only the list is given for it, and p::b alone is named
  // for its window. The closing advice follows the obstacles: a single limit gets its own remedy,
  // while two of them get the general "Loosen these limits". In "never list" the entry "p" covers
  // both models of that provider.
  const std::vector<Case> cases = {
      {"manual chat, nothing installed, no default",
       false,
       {{"task", "chat"}},
       Json::object(),
       "Manual mode takes the first installed quick chat model or your default model; there is "
       "neither. Set a default model above."},
      {"manual agent",
       false,
       {{"task", "agent"}, {"mode", "manual"}},
       Json::object(),
       "Manual mode takes the best installed local model or your default model; there is neither. "
       "Set a default model above."},
      {"nothing listed",
       false,
       {{"task", "draft"}, {"mode", "best"}},
       Json::object(),
       "No model qualifies for drafts: no local model is installed and no provider lists a model "
       "that chats. Install a local model or add a provider in Settings > Cloud providers, or pin "
       "a model for drafts."},
      {"fitness drops untested models",
       true,
       {{"task", "agent"}, {"mode", "economy"}},
       Json::object(),
       "No model qualifies for agent runs: p::a and p::b run on this computer and are not "
       "Lab-tested, and agent runs take such a model only with Lab grade A or B or when it is a "
       "known-good agent model. Run the Model lab on one, or pin a model for agent runs."},
      {"chats that need tools",
       true,
       {{"task", "chat"}, {"mode", "best"}},
       {{"best", {{"require_tools_chat", true}, {"never", {"p::b"}}}}},
       "No model qualifies for chat: p::b is on the Never choose list of Best mode; p::a runs on "
       "this computer and is not Lab-tested, and chats that need tools take such a model only "
       "with Lab grade A or B or when it is a known-good agent model. Take one off the list "
       "below, or pin a model for chat."},
      {"never list",
       true,
       {{"task", "chat"}, {"mode", "economy"}},
       {{"economy", {{"never", {"p"}}}}},
       "No model qualifies for chat: p::a and p::b are on the Never choose list of Economy mode. "
       "Take one off the list below, or pin a model for chat."},
      {"context window",
       true,
       {{"task", "chat"}, {"mode", "best"}},
       {{"best", {{"min_context", 8192}}}},
       "No model qualifies for chat: p::a and p::b have a context window smaller than 8192 "
       "tokens, the smallest of Best mode. Lower the smallest context window below, or pin a "
       "model for chat."},
      {"unpriced",
       true,
       {{"task", "chat"}, {"mode", "economy"}},
       {{"economy", {{"include_unpriced", false}, {"local_providers_free", false}}}},
       "No model qualifies for chat: p::a and p::b have no price set, and Economy mode takes "
       "unpriced models only when they are allowed. Set a price in Settings > Usage, or pin a "
       "model for chat."},
      {"two limits",
       true,
       {{"task", "chat"}, {"mode", "economy"}},
       {{"economy", {{"never", {"p::a"}}, {"min_context", 8192}}}},
       "No model qualifies for chat: p::a is on the Never choose list of Economy mode; p::b has a "
       "context window smaller than 8192 tokens, the smallest of Economy mode. Loosen these "
       "limits in the Economy tuning below, or pin a model for chat."},
      {"free",
       true,
       {{"task", "agent"}, {"mode", "free"}},
       Json::object(),
       "No model qualifies for agent runs: Free mode takes free models of an OpenRouter provider "
       "that can call tools within its limits, and none is listed, nor does its fallback find "
       "one. Add an OpenRouter provider in Settings > Cloud providers, or pin a model for agent "
       "runs."},
  };
  // The cases without the provider come first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The provider is added once and stays for the later cases. The ASSERT below stops the test if
    // a case that needs no provider is placed after one that does.
    if (c.provider && fakes.empty()) provider("p", "openai", tools_models);
    ASSERT_EQ(c.provider, !fakes.empty());
    // Replaces the whole tuning, so limits from one case do not carry over to the next.
    env.set("ziruvevir_mode_cfg", c.cfg);
    // Without explain an empty pick stays a bare null. With it the answer is an object whose model
    // is null and whose why holds the text.
    EXPECT_EQ(pick(c.args), "null");
    Json args = c.args;
    args["explain"] = true;
    auto answer = env.call("ziruvevir_pick", args);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->at("model"), nullptr);
    EXPECT_EQ(answer->at("why"), c.want);
  }
  // A pick answers as without `explain`; a per-kind mode is the one explained.
  env.set("ziruvevir_mode_cfg", Json::object());
  // The arguments below name no mode, so the explanation must come from this stored Economy entry.
  env.set("ziruvevir_task_modes", {{"agent", "economy"}});
  EXPECT_TRUE(env.call("ziruvevir_pick", {{"task", "agent"}, {"explain", true}})
                  ->at("why")
                  .get<std::string>()
                  .ends_with("pin a model for agent runs."));
  // Now a pick succeeds, and the answer has no why field even though explain is set.
  installed();
  EXPECT_EQ(pick({{"task", "agent"}, {"explain", true}}),
            R"({"model":"qwen3:8b","reason":"known-good agent model, not Lab-tested, local",)"
            R"("source":"lab"})");
}

// Only one of these five runs may count. The three runs dated after "new" each break one rule: too
// few results, not finished, or made with another harness. If a filter failed, that later run
// would take its place and change the total or the median.
TEST_F(Entry, InventoryCountsNewestFinishedBuiltInRuns) {
  installed();
  insert_run("2026-01-01", support::eval_run("old", "m", "done", {1, 1, 1, 1, 1}));
  // Sorted, the six values are 10, 20, 30, 40, 50 and 60. With an even count the upper of the two
  // middle values is taken, so the median is 40, not 35.
  insert_run("2026-01-02", support::eval_run("new", "m", "done", {40, 10, 30, 20, 50, 60}));
  insert_run("2026-01-03", support::eval_run("short", "m", "done", {1, 1, 1, 1}));
  insert_run("2026-01-04", support::eval_run("stopped", "m", "stopped", {1, 1, 1, 1, 1}));
  insert_run("2026-01-05", support::eval_run("external", "m", "done", {1, 1, 1, 1, 1}, "codex"));
  auto inv = inventory(env.app);
  // The runs are grouped by model, and "m" is kept although it is not among the installed models.
  ASSERT_EQ(inv.evals.size(), 1u);
  EXPECT_EQ(inv.evals.at("m").total, 6u);
  EXPECT_EQ(inv.evals.at("m").median_ms, 40u);
  EXPECT_EQ(inv.local_models, std::vector<std::string>{"qwen3:8b"});
}

} // namespace
