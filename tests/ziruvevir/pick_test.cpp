// Decisions of each mode, pins, preferences, fallbacks, the free pool and the
// busy fallback.
#include <functional>

#include <gtest/gtest.h>

#include "inventory_builder.h"
#include "ziruvevir/entry.h"
#include "ziruvevir/pick.h"

namespace {

using namespace ziruvevir;
using test::Builder;

// One row of a decision table: setup fills an empty builder, and expected is the full pick, or
// nullopt when the mode must choose nothing.
struct Case {
  const char* what;
  std::function<void(Builder&)> setup;
  TaskKind kind;
  Mode mode;
  std::optional<ModelPick> expected;
};

// Turns a pick into one line, so a comparison covers model, reason and source together and a
// failure prints readable text.
std::string show(const std::optional<ModelPick>& p) {
  return p ? p->model + " | " + p->reason + " | " + p->source : "<none>";
}

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // A new builder for each case keeps inventories apart, so the order of cases does not matter.
    Builder b;
    c.setup(b);
    EXPECT_EQ(show(pick(c.kind, c.mode, b.inv)), show(c.expected)) << c.what;
  }
}

const auto A = TaskKind::Agent;
const auto C = TaskKind::Chat;
const auto D = TaskKind::Draft;

TEST(Pick, PinsAndOverrides) {
  run({
      {"pin need not be installed",
       [](Builder& b) {
         b.settings({{"chat", "model:ghost:1b"}});
       },
       C, Mode::Best, ModelPick{"ghost:1b", "pinned for chat", "setting"}},
      {"override beats the global mode",
       [](Builder& b) {
         // pick is called with Manual, but the stored entry for agents says Local. The reason
         // shows which one ran: Manual would say "known-good agent model, local", without "not
         // Lab-tested".
         b.local("qwen3:8b").settings({{"agent", "local"}});
       },
       A, Mode::Manual,
       ModelPick{"qwen3:8b", "known-good agent model, not Lab-tested, local", "lab"}},
  });
}

// Local mode ranks graded models above known-good names, and the speed is left out of the reason
// when it is 0. Without grades, chat takes the smaller size from the name, 3b before 70b. Agents
// follow the known-good order, so gpt-oss:20b wins although gemma4:e4b was added first.
TEST(Pick, LocalMode) {
  run({
      {"graded beats known-good for agents",
       [](Builder& b) { b.local("qwen3:8b").local("other:7b", "B", 30); }, A, Mode::Local,
       ModelPick{"other:7b", "Lab grade B, 30 tok/s, local", "lab"}},
      {"graded beats known-good for chat",
       [](Builder& b) { b.local("qwen3:8b").local("other:7b", "B"); }, C, Mode::Local,
       ModelPick{"other:7b", "Lab grade B, local", "lab"}},
      {"rank by speed lets a fast C win a chat",
       [](Builder& b) {
         // With rank_by_speed set, 60 tok/s with grade C beats 20 tok/s with grade A. Grade C is
         // enough for chat, while agents need A or B.
         b.local("slow", "A", 20).local("fast", "C", 60).local("untested");
         b.settings(Json::object(), {{"local", {{"rank_by_speed", true}}}});
       },
       C, Mode::Local, ModelPick{"fast", "Lab grade C, 60 tok/s, local", "lab"}},
      {"ungraded chat models by size",
       [](Builder& b) { b.local("big:70b").local("small:3b").local("nosize"); }, C, Mode::Local,
       ModelPick{"small:3b", "not Lab-tested, local", "lab"}},
      {"ungraded agents by known-good order",
       [](Builder& b) { b.local("gemma4:e4b").local("gpt-oss:20b"); }, A, Mode::Local,
       ModelPick{"gpt-oss:20b", "known-good agent model, not Lab-tested, local", "lab"}},
      {"remote server does not count as local",
       [](Builder& b) { b.local("qwen3:8b").remote("gpu"); }, C, Mode::Local, std::nullopt},
      {"fallback manual",
       [](Builder& b) {
         // "odd" has no grade and is not a known-good name, so Local mode finds nothing for an
         // agent. The manual fallback drops that demand and takes it as the best installed model.
         b.local("odd").settings(Json::object(), {{"local", {{"fallback", "manual"}}}});
       },
       A, Mode::Local, ModelPick{"odd", "nothing qualified · best installed model", "lab"}},
      {"fallback local in Local mode gives nothing",
       [](Builder& b) {
         // Falling back to the mode that has just failed ends with no pick.
         b.local("odd").settings(Json::object(), {{"local", {{"fallback", "local"}}}});
       },
       A, Mode::Local, std::nullopt},
  });
}

TEST(Pick, EconomyMode) {
  run({
      {"local model before priced cloud",
       [](Builder& b) { b.local("llama3.2:3b").cloud("p::cheap").price("p::cheap", 0.1, 0.1); }, C,
       Mode::Economy, ModelPick{"llama3.2:3b", "not Lab-tested, local", "lab"}},
      {"cheapest user price",
       [](Builder& b) {
         // p::c has no price and ranks behind the priced models, so it does not win as if it cost
         // nothing. The reason prints cents only when needed: 0.15 becomes $0.15, and in the next
         // case 10 becomes $10 beside $2.50.
         b.cloud("p::a").cloud("p::b").cloud("p::c").price("p::a", 3, 15).price("p::b", 0.15, 0.6);
       },
       C, Mode::Economy, ModelPick{"p::b", "cheapest priced: $0.15/$0.60 per M", "price"}},
      {"whole and fractional prices", [](Builder& b) { b.cloud("p::a").price("p::a", 2.5, 10); }, C,
       Mode::Economy, ModelPick{"p::a", "cheapest priced: $2.50/$10 per M", "price"}},
      {"only unpriced: first by name", [](Builder& b) { b.cloud("p::z").cloud("p::m"); }, C,
       Mode::Economy, ModelPick{"p::m", "no price set yet — add one in Settings > Usage", "price"}},
      {"unpriced excluded",
       [](Builder& b) {
         b.cloud("p::z").settings(Json::object(), {{"economy", {{"include_unpriced", false}}}});
       },
       C, Mode::Economy, std::nullopt},
      {"provider on this computer is free",
       [](Builder& b) {
         // A model served on this computer counts as free and beats even a price of 0.01.
         b.cloud("p::a").price("p::a", 0.01, 0.01).cloud("lm::x", {.host_local = true});
       },
       C, Mode::Economy, ModelPick{"lm::x", "not Lab-tested, local", "lab"}},
      {"preferred model wins over the ranking",
       [](Builder& b) {
         // p::b costs five times as much as p::a but is on the prefer list. The first entry there,
         // p::missing, is not in the inventory and is passed over.
         b.cloud("p::a").cloud("p::b").price("p::a", 1, 1).price("p::b", 5, 5);
         b.settings(Json::object(), {{"economy", {{"prefer", {"p::missing", "p::b"}}}}});
       },
       C, Mode::Economy, ModelPick{"p::b", "your preferred model, cloud", "setting"}},
  });
}

// Best mode ranks by evals first, and cloud comes before local where no eval counts. The reason
// says "no eval data yet" also when the only run is too short to rank.
TEST(Pick, BestMode) {
  run({
      {"higher pass rate",
       [](Builder& b) {
         // The pass rate decides before speed: 0.9 wins over 0.8 although its median of 50 is
         // slower than 10. The builder turns 0.9 of 10 into the 9/10 seen in the reason.
         b.cloud("p::a").cloud("p::b").eval("p::a", 0.8, 10).eval("p::b", 0.9, 50);
       },
       A, Mode::Best, ModelPick{"p::b", "eval 9/10 on core", "eval"}},
      {"equal pass rate: smaller median",
       [](Builder& b) {
         // Equal rates are settled by the median, so 30 beats 40.
         b.cloud("p::a").cloud("p::b").eval("p::a", 0.9, 40).eval("p::b", 0.9, 30);
       },
       A, Mode::Best, ModelPick{"p::b", "eval 9/10 on core", "eval"}},
      {"runs of fewer than five tasks do not rank",
       [](Builder& b) { b.cloud("p::a").local("qwen3:8b").eval("qwen3:8b", 1.0, 1, 4); }, A,
       Mode::Best, ModelPick{"p::a", "no eval data yet — run Evals to rank (cloud)", "lab"}},
      {"no evals: cloud before local",
       [](Builder& b) { b.local("qwen3:8b", "A", 50).cloud("p::z"); }, C, Mode::Best,
       ModelPick{"p::z", "no eval data yet — run Evals to rank (cloud)", "lab"}},
  });
}

// A ":free" ending alone does not make a model free: p::x:free does not belong to an OpenRouter
// provider, so the second case falls back to the local model.
TEST(Pick, FreeMode) {
  run({
      {"default favourite first",
       [](Builder& b) {
         // The built-in favourite wins even against a model with a context of 900000 tokens.
         b.free("or::a/other:free", true, 900000).free("or::nvidia/nemotron-3.5-lightning:free");
       },
       C, Mode::Free,
       ModelPick{"or::nvidia/nemotron-3.5-lightning:free",
                 "free on OpenRouter · Nemotron 3.5 Lightning", "free"}},
      {"no free model: best local", [](Builder& b) { b.local("qwen3:8b").cloud("p::x:free"); }, A,
       Mode::Free,
       ModelPick{"qwen3:8b",
                 "no free model available · known-good agent model, not Lab-tested, local", "lab"}},
      {"fallback nothing",
       [](Builder& b) {
         // With fallback "nothing" the installed model is not used, although it would qualify.
         b.local("qwen3:8b").settings(Json::object(), {{"free", {{"fallback", "nothing"}}}});
       },
       A, Mode::Free, std::nullopt},
  });
}

// Manual mode asks in a different order for each kind of task. Chat takes an installed quick
// model, then the saved default with its spaces trimmed, then the first installed. Agents and
// drafts look for a graded or known-good local model first, so qwen3:14b comes before the saved
// default.
TEST(Pick, ManualMode) {
  run({
      {"first installed quick model",
       [](Builder& b) { b.local("x").local("llama3.2:3b").default_model("saved"); }, C,
       Mode::Manual, ModelPick{"llama3.2:3b", "first installed quick model", "setting"}},
      {"saved default when no quick model",
       [](Builder& b) { b.local("x").default_model("  saved  "); }, C, Mode::Manual,
       ModelPick{"saved", "your saved default model", "setting"}},
      {"first installed", [](Builder& b) { b.local("x").local("y"); }, C, Mode::Manual,
       ModelPick{"x", "first installed model", "setting"}},
      {"known-good agent before the saved default",
       [](Builder& b) { b.local("qwen3:14b").default_model("saved"); }, A, Mode::Manual,
       ModelPick{"qwen3:14b", "known-good agent model, local", "lab"}},
      {"graded agent", [](Builder& b) { b.local("mine", "A").local("qwen3:8b"); }, D, Mode::Manual,
       ModelPick{"mine", "Lab grade A, local", "lab"}},
      {"nothing at all", [](Builder&) {}, A, Mode::Manual, std::nullopt},
  });
}

TEST(FreePool, FiltersAndOrder) {
  // The inventory mixes models that belong in the pool with ones that must stay out. The expected
  // lists leave out openrouter/free, the stealth model, the one outside OpenRouter and the one
  // that gives no text.
  Builder b;
  b.free("or::x/a:free", true, 1000).free("or::x/b:free", true, 9000);
  b.free("or::x/notools:free", false).free("or::openrouter/free").free("or::stealth/s:free");
  // Free by its marked price and not by its id, which lacks the ":free" ending.
  b.cloud("or::x/marked", {.openrouter = true, .price_free = true, .tools_hint = true});
  b.cloud("p::x/elsewhere:free", {.price_free = true, .tools_hint = true});
  b.cloud("or::x/text:free", {.openrouter = true, .tools_hint = true, .output_text = false});
  auto names = [&](TaskKind kind, const std::vector<std::string>& tried = {}) {
    std::vector<std::string> out;
    for (const auto& c : free_pool(kind, b.inv, tried))
      out.emplace_back(c.name);
    return out;
  };
  using V = std::vector<std::string>;
  // A larger context goes first: b with 9000, then a with 1000, then marked, whose window is
  // unknown. The model without tools appears only in the chat list below.
  EXPECT_EQ(names(A), (V{"or::x/b:free", "or::x/a:free", "or::x/marked"}));
  EXPECT_EQ(names(C), (V{"or::x/b:free", "or::x/a:free", "or::x/marked", "or::x/notools:free"}));
  EXPECT_EQ(names(A, {"or::x/b:free"}), (V{"or::x/a:free", "or::x/marked"}));
  // A user list compares whole references: "x/marked" matches nothing.
  b.settings(Json::object(), {{"free", {{"prefer", {"x/marked", "or::x/a:free"}}}}});
  // A listed model moves to the front, so a comes before b despite its smaller context. The others
  // keep their usual order behind it.
  EXPECT_EQ(names(A), (V{"or::x/a:free", "or::x/b:free", "or::x/marked"}));
  // This also clears the prefer list. Without logging the ":free" models drop out, and only the
  // one that is free by price remains.
  b.settings(Json::object(), {{"free", {{"allow_logging", false}}}});
  EXPECT_EQ(names(A), (V{"or::x/marked"}));
}

TEST(BusyFallback, NextFreeThenLocal) {
  Builder b;
  b.free("or::nvidia/nemotron-3-ultra-550b-a55b:free")
      .free("or::nvidia/nemotron-3.5-super-vl:free");
  // far::m runs elsewhere and must not be chosen, while lm::near is a provider model on this
  // computer and may stand in as local.
  b.local("qwen3:8b").local("gemma4:12b").cloud("far::m", {.tools_hint = true});
  b.cloud("lm::near", {.host_local = true, .tools_hint = true});
  const std::vector<std::string> one{"or::nvidia/nemotron-3-ultra-550b-a55b:free"};
  // After one busy free model the next free one is tried before anything local.
  EXPECT_EQ(show(busy_fallback(A, b.inv, one)),
            "or::nvidia/nemotron-3.5-super-vl:free | Free model busy, switched to Nemotron 3.5 "
            "Super VL | free");
  // With two names tried the answer is local, although the Super VL model has not been tried.
  // gemma4:12b is on the list, so qwen3:8b is what remains.
  const std::vector<std::string> two{one[0], "gemma4:12b"};
  EXPECT_EQ(show(busy_fallback(A, b.inv, two)),
            "qwen3:8b | Free model busy, switched to qwen3:8b (known-good agent model, not "
            "Lab-tested, local) | lab");
  // Never a cloud model elsewhere, never one already tried.
  const std::vector<std::string> all{one[0], "gemma4:12b", "qwen3:8b"};
  EXPECT_FALSE(busy_fallback(A, b.inv, all)); // lm::near is no known agent model
  // Chat does not ask for a known-good agent model, so lm::near qualifies here with the same tried
  // list that gave an agent nothing.
  EXPECT_EQ(show(busy_fallback(C, b.inv, all)),
            "lm::near | Free model busy, switched to lm::near (not Lab-tested, local) | lab");
  // The tried list is the one that gave qwen3:8b above, so it is this setting alone that now stops
  // the switch to a local model.
  b.settings(Json::object(), {{"free", {{"busy_local", false}}}});
  EXPECT_FALSE(busy_fallback(A, b.inv, two));
}

} // namespace

// Reasons the fake providers cannot show: Lab grades, remote servers, cloud
// tool support and long lists.
TEST(Pick, WhyNoneNamesGradesRemoteServersAndLongLists) {
  using test::Builder;
  // A group names at most three models and counts the rest: m2 to m5 are four, so the text ends in
  // "1 other". m1 has a grade, though too low for agents, so it gets its own clause and is not
  // called untested.
  EXPECT_EQ(
      why_none(TaskKind::Agent, Mode::Best,
               Builder{}.local("m1", "C").local("m2").local("m3").local("m4").local("m5").inv),
      "No model qualifies for agent runs: m2, m3, m4 and 1 other run on this computer and "
      "are not Lab-tested; m1 (Lab grade C) runs on this computer below Lab grade B, and "
      "agent runs take such a model only with Lab grade A or B or when it is a known-good "
      "agent model. Run the Model lab on one, or pin a model for agent runs.");
  // qwen3:8b would be picked if the server were on this computer. The remote host is the only
  // obstacle, so the text names the host and points to the setting that allows it.
  EXPECT_EQ(why_none(TaskKind::Chat, Mode::Local, Builder{}.local("qwen3:8b").remote("gpu").inv),
            "No model qualifies for chat: qwen3:8b runs on the Ollama server of another computer "
            "(gpu), and Local mode takes such models only when remote servers are allowed. Allow "
            "remote servers in the Local tuning below, or pin a model for chat.");
  // A tools hint of false rules a model out for agents. A model without the hint is not ruled out,
  // as BestMode picks such a p::a for an agent.
  EXPECT_EQ(
      why_none(TaskKind::Agent, Mode::Economy, Builder{}.cloud("p::x", {.tools_hint = false}).inv),
      "No model qualifies for agent runs: p::x cannot call tools. Add a model that can call "
      "tools, or pin a model for agent runs.");
}
