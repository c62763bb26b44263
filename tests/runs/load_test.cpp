/*
 * Checks how stored runs, events and checkpoints are read back, above all when a row is damaged.
 * Most tests write the rows in plain SQL, past the store's own operations, because those would not
 * produce broken JSON or wrong column types. The loaders are then expected to leave out what they
 * cannot read and still return the rest.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "runs/load.h"

namespace runs::test {
namespace {

using types::AgentEvent;

// Inserts one row with SQL values written out (the test's own constants).
class LoadTest : public StoreTest {
protected:
  // The config and summary texts are stored as given, readable or not. Every row gets the same 't'
  // for its times, so any order a loader gives must come from the summary or from insertion.
  void run_row(const std::string& id, const std::string& config, const std::string& summary) {
    auto stmt = conn().prepare("INSERT INTO agent_runs(id, config, summary, state, created_at, "
                               "updated_at) VALUES (?1, ?2, ?3, 'done', 't', 't')");
    ASSERT_TRUE(stmt->bind_all(id, config, summary));
    ASSERT_TRUE(stmt->run());
  }
  std::string summary_json(const std::string& id, const std::string& started_at,
                           const std::string& stage = "planned") {
    auto s = summary(id, started_at);
    s.stage = stage;
    return json(s);
  }
};

// A missing model or text after the closing brace makes the run absent, while a missing step limit
// is filled in with 40. An id with no rows gives an empty result, not an error.
TEST_F(LoadTest, UnreadableRunsAreAbsent) {
  const std::string good = summary_json("a", "t1");
  run_row("no-model", R"({"project_path":"/p","objective":"o","access":"ask"})", good);
  run_row("no-steps", R"({"project_path":"/p","model":"m","objective":"o","access":"ask"})", good);
  run_row("trailing", R"({"project_path":"/p","model":"m","objective":"o","access":"ask"} x)",
          good);
  EXPECT_FALSE(load_run(conn(), "no-model"));
  EXPECT_FALSE(load_run(conn(), "trailing"));
  ASSERT_TRUE(load_run(conn(), "no-steps"));
  EXPECT_EQ(load_run(conn(), "no-steps")->config.max_steps, 40u);
  EXPECT_FALSE(load_run(conn(), "missing"));
  EXPECT_FALSE(get(conn(), "missing"));
  EXPECT_TRUE(load_events(conn(), "missing").empty());
  EXPECT_TRUE(load_checkpoints(conn(), "missing").empty());
}

TEST_F(LoadTest, AMalformedEventIsSkipped) {
  // Two rows are unreadable: seq 1 is cut off before its closing brace and seq 3 holds a bare 5.
  // The good events on either side of seq 1 must survive.
  exec(R"(INSERT INTO agent_events VALUES ('r', 0, 't0', '{"type":"note","text":"a"}'),
          ('r', 1, 't1', '{"type":"note"'), ('r', 3, 't3', 5),
          ('r', 2, 't2', '{"type":"note","text":"b"}'))");
  auto events = load_events(conn(), "r");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at, "t0");
  EXPECT_EQ(events[1].event, AgentEvent(AgentEvent::Note{.text = "b"}));
}

// Read back from the end past more rows than one page holds, with gaps in
// the numbering and an unreadable row on the way.
TEST_F(LoadTest, TheLastWantedEventIsFoundFromTheEnd) {
  std::string rows;
  // Thirty rows with the even numbers 0 to 58, where only 0 to 8 are "wanted". The search from the
  // end has to pass 25 "skip" rows and the broken row 9 before it reaches 8.
  for (int seq = 0; seq < 60; seq += 2)
    rows += fmt::format("{}('r', {}, 't{}', '{{\"type\":\"note\",\"text\":\"{}\"}}')",
                        rows.empty() ? "" : ",", seq, seq, seq < 10 ? "wanted" : "skip");
  exec("INSERT INTO agent_events VALUES " + rows + ", ('r', 9, 't9', '{\"type\":')");
  auto wanted = [](const types::AgentEventRecord& record) {
    return record.event == AgentEvent(AgentEvent::Note{.text = "wanted"});
  };
  EXPECT_EQ(last_event_where(conn(), "r", wanted)->at, "t8");
  EXPECT_FALSE(last_event_where(conn(), "r", [](const auto&) { return false; }));
  EXPECT_FALSE(last_event_where(conn(), "missing", wanted));
}

TEST_F(LoadTest, CheckpointRowsReadBackInInsertionOrder) {
  // The paths are not in alphabetical order, so sorting by path would fail the test. 'bad' holds
  // text where bytes belong and is dropped.
  exec(R"(INSERT INTO agent_checkpoints VALUES
          ('r', 'new', '/p/z', X'41', 0, 0, '["/p/d"]'),
          ('r', 'empty', '/p/a', NULL, 1, 0, 'not json'),
          ('r', 'bytes', '/p/m', X'4142', 1, 1, '[]'),
          ('r', 'bad', '/p/b', 'text', 1, 0, '[]'))");
  auto checkpoints = load_checkpoints(conn(), "r");
  ASSERT_EQ(checkpoints.size(), 3u);
  EXPECT_EQ(checkpoints[0].rel, "new");
  // The row does hold a byte, but it says that the file did not exist, and that wins: there is no
  // original.
  EXPECT_FALSE(checkpoints[0].original);
  EXPECT_EQ(checkpoints[0].created_dirs, (std::vector<std::filesystem::path>{"/p/d"}));
  // NULL contents for a file that existed read as an empty file, which is different from no
  // original. The unreadable folder list only leaves `created_dirs` empty; the checkpoint is kept.
  EXPECT_EQ(checkpoints[1].original, std::vector<std::byte>{});
  EXPECT_TRUE(checkpoints[1].created_dirs.empty());
  EXPECT_EQ(checkpoints[2].original, (std::vector<std::byte>{std::byte{'A'}, std::byte{'B'}}));
  EXPECT_TRUE(checkpoints[2].too_large);
}

TEST_F(LoadTest, ListLeavesOutAndSortsNewestFirstKeepingTies) {
  // An empty config is good enough for `list`, which needs only the summary. "a" and "c" start at
  // the same second and so keep their insertion order behind the newer "b".
  run_row("a", R"({})", summary_json("a", "2026-01-01T00:00:01+00:00"));
  run_row("b", R"({})", summary_json("b", "2026-01-01T00:00:03+00:00"));
  run_row("c", R"({})", summary_json("c", "2026-01-01T00:00:01+00:00"));
  run_row("bad", R"({})", R"({"id":"bad"})");
  std::vector<std::string> ids;
  for (const auto& s : list(conn(), {}))
    ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "c"}));
  // The second argument names runs to leave out.
  EXPECT_TRUE(list(conn(), {"a", "b", "c", "bad"}).empty());
}

TEST_F(LoadTest, ChangedFilesRestartAfterAnUndoNote) {
  std::vector<types::AgentEventRecord> events;
  for (const char* path : {"a", "b", "a"})
    events.push_back({.at = "t", .event = AgentEvent::FileChanged{.path = path, .kind = "m"}});
  // A path changed twice is listed once, at its first place.
  EXPECT_EQ(changed_files(events), (std::vector<std::string>{"a", "b"}));
  // Starting with "Und" is not enough; only the note that reports a restore empties the list, and
  // changes after it are counted afresh.
  events.push_back({.at = "t", .event = AgentEvent::Note{.text = "Undone by hand"}});
  EXPECT_EQ(changed_files(events), (std::vector<std::string>{"a", "b"}));
  events.push_back(
      {.at = "t",
       .event = AgentEvent::Note{.text = "Undo: restored 1 file(s), deleted 0, 0 error(s)."}});
  events.push_back({.at = "t", .event = AgentEvent::FileChanged{.path = "c", .kind = "m"}});
  EXPECT_EQ(changed_files(events), (std::vector<std::string>{"c"}));
}

TEST_F(LoadTest, TheStoredStageIsRecomputedFromTheEvents) {
  create("r", "2026-01-01T00:00:00+00:00");
  exec(R"(UPDATE agent_runs SET summary = json_set(summary, '$.stage', 'verified'))");
  ok(Op::Event{.run_id = "r",
               .seq = 0,
               .at = "t",
               .event = AgentEvent::Status{.state = "done"},
               .summary = summary("r", "2026-01-01T00:00:00+00:00")});
  // Storing the event replaced the summary, so the false stage has to be written again for the
  // load to have something to correct.
  exec(R"(UPDATE agent_runs SET summary = json_set(summary, '$.stage', 'verified'))");
  auto view = get(conn(), "r");
  ASSERT_TRUE(view);
  // The log holds nothing but a status, which proves no stage beyond "planned".
  EXPECT_EQ(view->summary.stage, "planned");
  EXPECT_EQ(view->meter.stage, "planned");
  EXPECT_EQ(view->events.size(), 1u);
}

} // namespace
} // namespace runs::test
