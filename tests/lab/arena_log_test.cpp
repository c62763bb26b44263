// The model arena log: saving, replacing, the limit, deleting and reading
// what is stored.
#include <fmt/format.h>

#include "lab/arena_log.h"
#include "lab_env.h"

namespace lab::test {
namespace {

// Builds a complete record. Without a winner the key is left out, not set to null, so the tests
// also cover its absence. The speed is an integer on purpose: it has to come back as 20.0.
Json record(const std::string& id, std::optional<std::string> winner = std::nullopt) {
  Json r = {{"id", id},
            {"at", "2026-01-02T03:04:05Z"},
            {"prompt", "Say hi"},
            {"entries", Json::array({{{"model", "m"},
                                      {"text", "hi"},
                                      {"state", "done"},
                                      {"seconds", 1.5},
                                      {"tokens_per_second", 20}}})}};
  if (winner) r["winner"] = *winner;
  return r;
}

// The ids of a log answer.
std::vector<std::string> ids(const std::string& answer) {
  std::vector<std::string> out;
  // Five characters, "<ok> ", stand before the JSON in a successful answer.
  for (const auto& r : Json::parse(answer.substr(5)))
    out.push_back(r["id"]);
  return out;
}

TEST_F(LabTest, ArenaLogKeepsTheNewest60) {
  EXPECT_EQ(call("arena_log", Json::object()), "<ok> []");
  std::string answer;
  // 61 saves, r0 to r60, are one more than the log holds, so the oldest, r0, falls out and r1
  // becomes the last.
  for (int i = 0; i < 61; ++i)
    answer = call("arena_log_save", {{"record", record(fmt::format("r{}", i))}});
  auto kept = ids(answer);
  ASSERT_EQ(kept.size(), 60u);
  EXPECT_EQ(kept.front(), "r60");
  EXPECT_EQ(kept.back(), "r1");

  // Re-saving an id moves it first with its new content; the count stays.
  Json changed = record("r30", "m");
  changed["prompt"] = "Again";
  answer = call("arena_log_save", {{"record", changed}});
  kept = ids(answer);
  EXPECT_EQ(kept.size(), 60u);
  EXPECT_EQ(kept[0], "r30");
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "r30"), 1);
  EXPECT_EQ(Json::parse(answer.substr(5))[0]["prompt"], "Again");
  // There is one row after 62 saves, because only the last record named a winner.
  EXPECT_EQ(activity(), std::vector<std::string>{"info arena Arena winner \u00b7 m"});
  // A save answers with the whole log, in the same form in which a later read gives it.
  EXPECT_EQ(call("arena_log", Json::object()), answer);
}

TEST_F(LabTest, ArenaRecordsAreWrittenInTableOrderAndStoredSorted) {
  auto answer = call("arena_log_save", {{"record", record("a")}});
  // The answer has a fixed key order and spells out the missing winner as null.
  EXPECT_EQ(
      answer,
      R"(<ok> [{"id":"a","at":"2026-01-02T03:04:05Z","prompt":"Say hi","entries":[{"model":"m","text":"hi","state":"done","seconds":1.5,"tokens_per_second":20.0}],"winner":null}])");
  EXPECT_TRUE(activity().empty()) << "no winner, no log row";
  // The stored text has the same content with its keys in alphabetical order, so the two forms
  // must not be compared as strings.
  EXPECT_EQ(
      t.get("arena_log")->dump(),
      R"([{"at":"2026-01-02T03:04:05Z","entries":[{"model":"m","seconds":1.5,"state":"done","text":"hi","tokens_per_second":20.0}],"id":"a","prompt":"Say hi","winner":null}])");
  // rfind with position 0 tests for a prefix; the wording after it is left open.
  EXPECT_EQ(
      call("arena_log_save", {{"record", Json{{"id", "b"}}}}).rfind("invalid args `record`", 0),
      0u);
}

TEST_F(LabTest, ArenaLogReadsAllOrNothingButSavesKeepWhatReads) {
  Json whole = record("whole");
  whole["entries"][0]["seconds"] = 2; // an integer reads as seconds
  Json broken = record("broken");
  broken.erase("prompt");
  // Written straight into the settings, since arena_log_save would refuse the record without a
  // prompt.
  t.set("arena_log", Json::array({whole, broken}));
  // One unreadable record empties the whole answer, although "whole" is intact.
  EXPECT_EQ(call("arena_log", Json::object()), "<ok> []");
  // Saving filters record by record instead: "broken" is dropped for good and "whole" moves to
  // second place.
  EXPECT_EQ(ids(call("arena_log_save", {{"record", record("new")}})),
            (std::vector<std::string>{"new", "whole"}));
  EXPECT_EQ(Json::parse(call("arena_log", Json::object()).substr(5))[1]["entries"][0]["seconds"],
            2.0);

  // The broken record is put back to show that deleting filters in the same way.
  t.set("arena_log", Json::array({whole, broken, record("x")}));
  EXPECT_EQ(ids(call("arena_log_delete", {{"id", "x"}})), std::vector<std::string>{"whole"});
  // An unknown id is no error and leaves the log as it was.
  EXPECT_EQ(ids(call("arena_log_delete", {{"id", "absent"}})), std::vector<std::string>{"whole"});
  // Without an id the whole log is cleared, so a caller that forgets the id loses all records.
  EXPECT_EQ(call("arena_log_delete", Json::object()), "<ok> []");
  EXPECT_EQ(t.get("arena_log")->dump(), "[]");
  // A stored value that is no list reads as an empty log.
  t.set("arena_log", Json{{"not", "a list"}});
  EXPECT_EQ(call("arena_log", Json::object()), "<ok> []");
}

} // namespace
} // namespace lab::test
