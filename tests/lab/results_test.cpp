/*
 * Checks how a probe's outcome becomes a grade, how stored results are read back, and how the best
 * agent model is picked from them. The plain functions are tested first on values built in memory,
 * then the same rules through the dispatcher's commands, with the settings store carrying the data
 * between calls. Reading is all or nothing: one malformed entry empties the map, and every
 * candidate then counts as untested.
 */
#include <gtest/gtest.h>

#include "lab/commands.h"
#include "lab/results.h"
#include "support/app_env.h"

namespace {

using types::Json;

// A complete entry that reads without error; tests damage a copy of it. The grade is taken as
// given and not worked out from the speed.
Json result(const std::string& grade, double tps = 30) {
  return {{"tool_call", "native"}, {"tokens_per_second", tps},         {"first_token", 0.5},
          {"context", 8192},       {"tested", "2026-01-01T00:00:00Z"}, {"grade", grade}};
}

// The line between A and B is at 20 tokens per second, inclusive. Speed matters only for "native",
// and the word is matched with its case, so "Native" gets F like an unknown or empty one.
TEST(Grade, FollowsToolCallAndSpeed) {
  struct Case {
    const char* tool_call;
    double tps;
    const char* grade;
  } cases[] = {{"native", 20.0, "A"}, {"native", 19.99, "B"}, {"text", 100, "C"},
               {"none", 100, "F"},    {"", 50, "F"},          {"Native", 50, "F"}};
  for (const auto& c : cases) {
    auto r = lab::probe::make_result(c.tool_call, c.tps, 1.5, 4096);
    EXPECT_EQ(r.grade, c.grade) << c.tool_call << " " << c.tps;
    // Twenty characters is the length of a UTC time in whole seconds, such as
    // 2026-01-01T00:00:00Z.
    EXPECT_EQ(r.tested.size(), 20u) << r.tested;
  }
  // Whole numbers keep their ".0" in the speed and first token fields. The text is cut at 66
  // characters, ahead of the time, which varies.
  EXPECT_EQ(
      types::dump(lab::probe::to_json(lab::probe::make_result("text", 3, 0, 0))).substr(0, 66),
      R"({"tool_call":"text","tokens_per_second":3.0,"first_token":0.0,"con)");
}

// Standing decides first, then the place in `preferred`, then the place in `names`. A name without
// a result, like "x" or "y", is untested.
TEST(BestAgentModel, StandingThenPreferenceThenOrder) {
  auto results = lab::results_from_value(Json{{"a1", result("A")},
                                              {"a2", result("A")},
                                              {"b", result("B")},
                                              {"c", result("C")},
                                              {"f", result("F")},
                                              {"low", result("a")}});
  using V = std::vector<std::string>;
  struct Case {
    // Only `names` are candidates. `preferred` just orders them, so a preferred model that is not
    // among the names is never picked, as the last case shows.
    V preferred, names;
    std::optional<std::string> best;
  } cases[] = {
      {{"y"}, {"x", "y"}, "y"},           // untested preferred beats untested
      {{}, {"c", "x"}, "x"},              // untested beats C
      {{"a2", "a1"}, {"a1", "a2"}, "a2"}, // equal grades: preference order
      {{}, {"a2", "a1"}, "a2"},           // then order of names
      {{}, {"b", "a1"}, "a1"},            // A beats B
      {{}, {"low", "f"}, "low"},          // lower-case grade stands with F
      {{}, {"f", "c"}, "c"},              // C beats F
      {{"x"}, {}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lab::best_agent_model(results, c.preferred, c.names), c.best);
}

TEST(LoadResults, OneMalformedEntryEmptiesTheMap) {
  auto value = Json{{"good", result("A")}, {"bad", result("B")}};
  EXPECT_EQ(lab::results_from_value(value).size(), 2u);
  // A missing field is enough to lose the good entry as well.
  value["bad"].erase("context");
  EXPECT_TRUE(lab::results_from_value(value).empty());
  // The entry is made whole again first, so that the negative context is the only thing wrong with
  // it.
  value["bad"] = result("B");
  value["bad"]["context"] = -1;
  EXPECT_TRUE(lab::results_from_value(value).empty());
  EXPECT_TRUE(lab::results_from_value(Json::array()).empty());
  EXPECT_TRUE(lab::results_from_value(std::nullopt).empty());
}

class LabCommands : public ::testing::Test {
protected:
  LabCommands() { lab::register_commands(env.dispatcher); }
  support::AppEnv env;
};

TEST_F(LabCommands, SnapshotClearAndBest) {
  auto fresh = env.call("lab_snapshot");
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->dump(), R"({"results":{},"history":[]})");

  // "z" is stored first, but the snapshot lists "m" first: the results come back sorted by name.
  env.set("lab_results", Json{{"z", result("C")}, {"m", result("A")}});
  env.set("lab_history", Json::array({Json{{"model", "m"}, {"result", result("A")}}}));
  auto snap = env.call("lab_snapshot");
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["results"].begin().key(), "m");
  EXPECT_EQ((*snap)["history"][0]["result"]["grade"], "A");

  // "z" is preferred but has a C, so the A of "m" wins.
  auto best = env.call("lab_best_agent_model", {{"names", {"z", "m"}}, {"preferred", {"z"}}});
  ASSERT_TRUE(best);
  EXPECT_EQ(*best, "m");
  EXPECT_EQ(*env.call("lab_best_agent_model", {{"names", Json::array()}, {"preferred", {"z"}}}),
            nullptr);

  ASSERT_TRUE(env.call("lab_clear"));
  // Clearing writes an empty map and an empty list; the settings themselves stay in place.
  EXPECT_EQ(store::setting(*env.app.db, "lab_results")->dump(), "{}");
  EXPECT_EQ(store::setting(*env.app.db, "lab_history")->dump(), "[]");
  // A damaged entry makes every candidate untested.
  env.set("lab_results", Json{{"z", result("A")}, {"m", Json{{"grade", "A"}}}});
  EXPECT_EQ((*env.call("lab_snapshot"))["results"], Json::object());
  // If the readable A of "z" still counted, "z" would win. With both untested, the preference for
  // "m" decides.
  EXPECT_EQ(*env.call("lab_best_agent_model", {{"names", {"z", "m"}}, {"preferred", {"m"}}}), "m");
}

} // namespace
