// Idea reels: the roll, seeds, locks, and generation through the fake local server.
#include "lab/ideas.h"
#include "lab_env.h"

namespace lab::test {
namespace {

using support::Reply;

TEST(IdeaRoll, SeedsSelectTheSamePicks) {
  // These picks are pinned: the same seed must keep giving the same idea, so a change to the
  // reels' contents or to the roll that alters them fails here.
  struct Case {
    std::uint64_t seed;
    ideas::Picks picks;
  } cases[] = {
      {0, {"sports betting odds", "fully offline", "works on a phone"}},
      {1, {"group chats", "turns data into music", "no login"}},
      {0xFF, {"film", "voice-first", "one screen only"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ideas::roll_idea(c.seed), c.picks) << c.seed;
}

TEST(IdeaRoll, SeedTexts) {
  // The prefix in either case, a plus sign, outer white space, leading zeros and both letter cases
  // all mean 255.
  for (const char* text : {"ff", "0xFF", "0Xff", "+ff", " 00FF\t", "FF"})
    EXPECT_EQ(ideas::parse_seed(text), 0xFFu) << text;
  EXPECT_EQ(ideas::parse_seed("FFFFFFFFFFFFFFFF"), UINT64_MAX);
  // 21 digits pass because the value is limited, not the length.
  EXPECT_EQ(ideas::parse_seed("000000000000000000001"), 1u) << "leading zeros";
  // The sentence quotes the trimmed text, so " 0x " is shown as "0x". A prefix or sign without
  // digits is refused, and so is 1FFFFFFFFFFFFFFFF, whose 17 digits need more than 64 bits.
  struct Case {
    const char* text;
    const char* sentence;
  } refused[] = {
      {"xyz", R"("xyz" is not a hex seed (0-9, A-F).)"},
      {" 0x ", R"("0x" is not a hex seed (0-9, A-F).)"},
      {"-1", R"("-1" is not a hex seed (0-9, A-F).)"},
      {"+", R"("+" is not a hex seed (0-9, A-F).)"},
      {"1FFFFFFFFFFFFFFFF", R"("1FFFFFFFFFFFFFFFF" is not a hex seed (0-9, A-F).)"},
      {"f f", R"("f f" is not a hex seed (0-9, A-F).)"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(ideas::parse_seed(c.text).error(), c.sentence) << c.text;
}

TEST_F(LabTest, IdeaRollCommand) {
  // The seed is echoed in its plain form, upper case without prefix or spaces.
  EXPECT_EQ(call("idea_roll", {{"seed", " 0Xff "}}),
            R"(<ok> {"seed":"FF","picks":["film","voice-first","one screen only"]})");
  EXPECT_EQ(call("idea_roll", {{"seed", "xyz"}}), R"("xyz" is not a hex seed (0-9, A-F).)");

  // A null or blank seed makes the command draw one itself.
  for (const Json& seed : {Json(nullptr), Json("  ")}) {
    Json drawn = Json::parse(call("idea_roll", {{"seed", seed}}).substr(5));
    const std::string shown = drawn["seed"];
    ASSERT_EQ(shown.size(), 8u) << shown;
    // Rolling the shown seed again must give the identical answer, otherwise a drawn idea could
    // not be found again.
    EXPECT_EQ(call("idea_roll", {{"seed", shown}}).substr(5), drawn.dump());
  }
  // Locks replace their picks; blank texts and nulls lock nothing.
  Json locked = Json::parse(
      call("idea_roll", {{"seed", "0"}, {"locked", {nullptr, "my twist", nullptr, "extra"}}})
          .substr(5));
  // Locks go by position: the second replaces the twist, the nulls keep the rolled picks, and the
  // fourth is ignored because there are three reels.
  EXPECT_EQ(locked["picks"], Json({"sports betting odds", "my twist", "works on a phone"}));
  EXPECT_EQ(
      Json::parse(call("idea_roll", {{"seed", "1"}, {"locked", {"", "  "}}}).substr(5))["picks"],
      Json({"group chats", "turns data into music", "no login"}));
  // A lock that is not a text is refused while the arguments are read, before any roll.
  EXPECT_EQ(call("idea_roll", {{"locked", {1}}}).rfind("invalid args `locked`", 0), 0u);
}

TEST_F(LabTest, IdeaReels) {
  Json reels = Json::parse(call("idea_reels", Json::object()).substr(5));
  // The names are in the order of the picks, so index 0 is the domain in both.
  EXPECT_EQ(reels["names"], Json({"DOMAIN", "TWIST", "CONSTRAINT"}));
  EXPECT_EQ(reels["reels"][0].size(), 25u);
  EXPECT_EQ(reels["reels"][1].size(), 16u);
  EXPECT_EQ(reels["reels"][2].size(), 14u);
  EXPECT_EQ(reels["reels"][2][13], "needs no API keys");
}

// The generation id "g1" is what idea_cancel must name to reach this call.
Json generate(const std::string& model, std::vector<std::string> picks) {
  return {
      {"genId", "g1"}, {"req", {{"model", model}, {"picks", picks}}}, {"onEvent", "__CHANNEL__:1"}};
}

TEST_F(LabTest, IdeaGenerateValidatesThenStreams) {
  // Both the model and the picks are wrong here; the model is reported first.
  EXPECT_EQ(call("idea_generate", generate(" ", {"a", "b"})), "Select a model first.");
  EXPECT_EQ(call("idea_generate", generate("m", {"a", "b"})), "All three reels need a value.");
  // A blank pick counts as missing, even though three were given.
  EXPECT_EQ(call("idea_generate", generate("m", {"a", "b", " "})), "All three reels need a value.");
  EXPECT_TRUE(channels->events(1).empty());

  local.on("POST", "/api/chat",
           Reply::ndjson({{{"message", {{"role", "assistant"}, {"content", "TITLE: X"}}}},
                          {{"done", true}, {"eval_count", 3}, {"eval_duration", 1000000000}}}));
  // The leading space in the second pick is deliberate: the prompt below shows two spaces after
  // TWIST, so picks are tested for blankness but passed on unchanged.
  EXPECT_EQ(call("idea_generate", generate("m", {"cats", " voice-first", "no login"})),
            "<ok> null");
  auto ev = channels->events(1);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], R"({"type":"token","text":"TITLE: X"})");
  // Only the start is compared, leaving the remaining metrics open.
  EXPECT_TRUE(ev[1].starts_with(R"({"type":"done","metrics":{"eval_count":3,)")) << ev[1];

  Json body = local.last().json();
  EXPECT_EQ(body["messages"][0]["content"],
            "Invent one specific, buildable software project idea from these three ingredients:\n"
            "DOMAIN: cats\nTWIST:  voice-first\nCONSTRAINT: no login\n\n"
            "Reply in exactly this format, plain text, no preamble:\n"
            "TITLE: <a punchy 2-4 word product name>\nPITCH: <one sentence>\nHOW IT WORKS:\n"
            "- <bullet>\n- <bullet>\n- <bullet>\n"
            "FIRST STEP: <the very first thing to build, one sentence>");
  EXPECT_EQ(body["options"]["temperature"], 0.95);
  EXPECT_EQ(body["options"]["num_ctx"], 8192);
  EXPECT_EQ(body["think"], false);
  EXPECT_EQ(activity(), std::vector<std::string>{"info ideas Vessricing an idea with m"});
  // An unknown generation id is accepted without an error.
  EXPECT_EQ(call("idea_cancel", {{"genId", "nothing"}}), "<ok> null");
}

TEST_F(LabTest, IdeaCancelEndsTheGeneration) {
  // The reply stalls after its first token, so only the cancel can end the generation.
  local.on("POST", "/api/chat",
           Reply::ndjson({{{"message", {{"role", "assistant"}, {"content", "T"}}}}}).then_stall());
  auto answer = start("idea_generate", generate("m", {"a", "b", "c"}));
  // Waits for that token, so the cancel meets a generation that is already running.
  ASSERT_TRUE(channels->wait_for(1, 1));
  EXPECT_EQ(call("idea_cancel", {{"genId", "g1"}}), "<ok> null");
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "<ok> null");
  // A cancelled generation ends with done rather than an error, and the command itself succeeds.
  EXPECT_TRUE(channels->events(1).back().starts_with(R"({"type":"done")"));
}

} // namespace
} // namespace lab::test
