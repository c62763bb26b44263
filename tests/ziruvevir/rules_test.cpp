// Settings reading, name rules, candidates, limits and pools.
#include <limits>

#include <gtest/gtest.h>

#include "inventory_builder.h"
#include "ziruvevir/pick.h"

namespace {

using namespace ziruvevir;
using test::Builder;
using V = std::vector<std::string>;

// A size counts only as a whole token after the last "::": "1.5b" gives 1.5 and "e4b" gives 4,
// while "model7b" and "7bit" give none. A name without a size yields the largest double, not zero.
TEST(Names, SizeB) {
  constexpr double kNone = std::numeric_limits<double>::max();
  struct Case {
    const char* name;
    double size;
  } cases[] = {{"qwen3:14b", 14},
               {"gemma4:e4b", 4},
               {"llama-70b-instruct", 70},
               {"llama3", kNone},
               {"ollama::qwen3:1.5b", 1.5},
               {"model7b", kNone},
               {"x:7bit", kNone},
               {"X_8B", 8},
               {"prov::a/9b::z", kNone},
               {"deep 32B-q4", 32},
               {"m:3b:free", 3}};
  for (const auto& c : cases)
    EXPECT_EQ(size_b(c.name), c.size) << c.name;
}

TEST(Names, BareAndPrettyFree) {
  // The provider prefix goes up to the last "::", then the vendor up to the slash, then the
  // ":free" suffix. That suffix is matched case-sensitively, so ":FREE" survives and is merely
  // lowercased.
  EXPECT_EQ(bare("or::nvidia/Nemotron-3.5-Lightning:free"), "nemotron-3.5-lightning");
  EXPECT_EQ(bare(":free"), "");
  EXPECT_EQ(bare("a::b::Vendor/M"), "m");
  EXPECT_EQ(bare("plain:FREE"), "plain:free");
  // A size token after the first word cuts the title there, so "qwen-a3b-x" becomes "Qwen" and
  // loses the "x". A leading "7b" stays, and a double dash leaves two spaces.
  struct Case {
    const char* reference;
    const char* pretty;
  } cases[] = {
      {"or::nvidia/nemotron-3-ultra-550b-a55b:free", "Nemotron 3 Ultra"},
      {"x::nvidia/nemotron-3.5-lightning:free", "Nemotron 3.5 Lightning"},
      {"nvidia/nemotron-3.5-super-vl:free", "Nemotron 3.5 Super VL"},
      {"or::v/7b-chat-v1", "7b Chat V1"},
      {"or::v/qwen-a3b-x", "Qwen"},
      {"or::v/mini--x", "Mini  X"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pretty_free(c.reference), c.pretty) << c.reference;
}

TEST(Settings, TaskModesAndTuning) {
  const Json modes{{"chat", "  model: qwen3:8b  "}, {"agent", "manual"}, {"draft", "model:"}};
  // Bad values fall back one by one without rejecting the mode: a negative price means no limit,
  // and 8192.0 reads as 0 because a context must be a JSON integer.
  const Json cfgs{
      {"free", Json::object()},
      {"best", {{"fallback", "sometimes"}, {"max_price", -1}, {"min_context", 8192.0}}},
      {"economy", {{"prefer", {" a ", "", 3, "b"}}, {"max_price", 2}, {"min_context", 4096}}}};
  auto s = ApSettings::from_values(&modes, &cfgs);
  ASSERT_TRUE(s.chat);
  EXPECT_EQ(s.chat->pinned, "qwen3:8b");
  EXPECT_FALSE(s.chat->mode);
  ASSERT_TRUE(s.agent && s.agent->mode);
  EXPECT_EQ(*s.agent->mode, Mode::Manual);
  EXPECT_FALSE(s.draft);
  EXPECT_EQ(s.cfg(Mode::Free)->fallback, Fallback::Local);
  EXPECT_EQ(s.cfg(Mode::Best)->fallback, Fallback::Nothing);
  EXPECT_FALSE(s.cfg(Mode::Best)->max_price);
  EXPECT_EQ(s.cfg(Mode::Best)->min_context, 0u);
  // Entries are trimmed and keep their order; blanks and non-strings are dropped.
  EXPECT_EQ(s.cfg(Mode::Economy)->prefer, (V{"a", "b"}));
  EXPECT_EQ(s.cfg(Mode::Economy)->max_price, 2.0);
  EXPECT_EQ(s.cfg(Mode::Economy)->min_context, 4096u);
  // A mode absent from the JSON has no config, so callers that need one go through cfg_or_default.
  EXPECT_EQ(s.cfg(Mode::Local), nullptr);
  EXPECT_TRUE(s.cfg_or_default(Mode::Local).include_unpriced);

  // None of these sets a task: mode names are case-sensitive, and a pin needs text after "model:".
  for (Json text : {Json("Best"), Json(""), Json("model:"), Json("  "), Json(3)}) {
    const Json m{{"chat", text}};
    EXPECT_FALSE(ApSettings::from_values(&m, nullptr).chat) << text;
  }
  // Unlike a task setting, which stays unset on unknown text, parse itself answers Manual.
  EXPECT_EQ(Mode::parse(" economy "), Mode::Economy);
  EXPECT_EQ(Mode::parse("Local"), Mode::Manual);
}

TEST(Limits, NeverPriceAndContext) {
  Builder b;
  b.local("qwen3:8b").cloud("p::m1", {.context_length = 8192}).cloud("p::m1*").cloud("pa::m2");
  b.cloud("q::big", {.context_length = 200000}).cloud("q::unknown").price("p::m1", 0.6, 0.6);
  auto cands = candidates(b.inv);
  ASSERT_EQ(cands.size(), 6u);
  auto names = [&](const ModeCfg& cfg) {
    V out;
    for (const auto& c : cands)
      if (limits_ok(cfg, c)) out.emplace_back(c.name);
    return out;
  };
  // Here the asterisk belongs to a model's own name, so the entry removes that model and leaves
  // p::m1.
  EXPECT_EQ(names({.never = {"p::m1*"}}),
            (V{"qwen3:8b", "p::m1", "pa::m2", "q::big", "q::unknown"}));
  // A bare provider prefix, once trimmed, bans the whole provider; the "::" keeps pa::m2 out of
  // its reach.
  EXPECT_EQ(names({.never = {" p:: "}}), (V{"qwen3:8b", "pa::m2", "q::big", "q::unknown"}));
  EXPECT_EQ(names({.never = {"q::*", "qwen3:8b"}}), (V{"p::m1", "p::m1*", "pa::m2"}));
  // 0.6 + 0.6 counts against the limit; unpriced cloud models fail any limit.
  EXPECT_EQ(names({.max_price = 1.2}), (V{"qwen3:8b", "p::m1"}));
  // The limit is inclusive: a total of 1.2 passes at 1.2 above and fails at 1.0, while local
  // models cost 0.
  EXPECT_EQ(names({.max_price = 1.0}), (V{"qwen3:8b"}));
  // Only p::m1 drops out, with 8192 below 32768. Models whose context is unknown pass.
  EXPECT_EQ(names({.min_context = 32768}),
            (V{"qwen3:8b", "p::m1*", "pa::m2", "q::big", "q::unknown"}));
  EXPECT_EQ(names({.allow_cloud = false}), (V{"qwen3:8b"}));
}

TEST(Candidates, PricesContextAndPlacement) {
  Builder b;
  b.local("llama3").local("same").cloud("same").cloud("here::m", {.host_local = true});
  b.cloud("far::m").price("here::m", 1, 2).price("far::m", 1, 2).lab("far::m", "B", 12);
  // The cloud entry states no context, so the candidate takes this lab value.
  b.inv.lab["far::m"].context = 4096;
  auto c = candidates(b.inv);
  ASSERT_EQ(c.size(), 4u); // the cloud "same" is shadowed by the local model
  EXPECT_EQ(c[0].price, 0.0);
  EXPECT_TRUE(c[0].local);
  EXPECT_EQ(c[2].name, "here::m");
  // Running on this host makes the price 0 despite the user's 1 + 2, yet user_price stays set. The
  // same prices on far::m add up to 3.
  EXPECT_EQ(c[2].price, 0.0);
  EXPECT_TRUE(c[2].local && c[2].user_price);
  EXPECT_EQ(c[3].price, 3.0);
  EXPECT_EQ(c[3].context, 4096u);
  EXPECT_EQ(*c[3].grade, "B");
  b.remote("gpu-box");
  c = candidates(b.inv);
  EXPECT_TRUE(c[0].remote && !c[0].local);
}

TEST(Pool, FitnessByKindOfWork) {
  Builder b;
  b.local("qwen3:8b")
      .local("tiny:1b")
      .local("good", "B")
      .cloud("c::notools", {.tools_hint = false});
  b.cloud("c::tools", {.tools_hint = true}).cloud("c::unknown");
  auto names = [&](TaskKind kind, bool local_only) {
    V out;
    for (const auto& c : pool(kind, b.inv, ModeCfg{}, local_only))
      out.emplace_back(c.name);
    return out;
  };
  // Agent work drops tiny:1b and the model hinted as lacking tools; an unknown hint is accepted.
  EXPECT_EQ(names(TaskKind::Agent, false), (V{"qwen3:8b", "good", "c::tools", "c::unknown"}));
  EXPECT_EQ(names(TaskKind::Chat, true), (V{"qwen3:8b", "tiny:1b", "good"}));
  // One local model graded B narrows drafting to itself. Without such a grade, as with x and y
  // below, the ungraded and C models all stay.
  EXPECT_EQ(names(TaskKind::Draft, true), (V{"good"}));
  Builder drafts;
  drafts.local("x").local("y", "C");
  EXPECT_EQ(pool(TaskKind::Draft, drafts.inv, ModeCfg{}, true).size(), 2u);
  EXPECT_TRUE(pool(TaskKind::Agent, drafts.inv, ModeCfg{}, true).empty());
  // A local server elsewhere counts only with allow_remote.
  b.remote("gpu");
  EXPECT_TRUE(pool(TaskKind::Chat, b.inv, ModeCfg{}, true).empty());
  // The three server models return, while the cloud ones remain excluded by local_only.
  EXPECT_EQ(pool(TaskKind::Chat, b.inv, ModeCfg{.allow_remote = true}, true).size(), 3u);
}

} // namespace
