/*
 * Checks the operations that write runs, events and checkpoints, and the rules they keep: how many
 * runs stay, whose summary wins, what is cut or left out, and how a sequence number is chosen.
 * Most tests apply operations through `ok` and then read the tables with plain SQL, so that a
 * fault in the loaders cannot hide one in the writes. Later tests cover events pushed onto a
 * stored run, the marking of interrupted runs, the warning printed once per process and the time
 * format.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.h"
#include "runs/load.h"
#include "runs/meter.h"
#include "runs/slim.h"
#include "store/clock.h"

namespace runs::test {
namespace {

using types::AgentEvent;

// Turns a count of seconds into a time, so `at(202)` is 00:03:22. The fields have fixed widths, so
// the texts sort in time order.
std::string at(int i) {
  return fmt::format("2026-01-01T00:{:02}:{:02}+00:00", i / 60, i % 60);
}

TEST_F(StoreTest, ACreateBeyondTwoHundredPrunesTheOldestFinishedRunOnly) {
  create("old-running", at(0), "running");
  create("old-copy", at(1));
  // A row in threads gives the run a working copy of its own, which exempts it from pruning.
  exec("INSERT INTO threads VALUES ('old-copy','/r','','/d/threads/old-copy','zq/x-1','abc',"
       "'t',NULL)");
  create("oldest-done", at(2));
  // The event and the checkpoint are there to show that pruning a run takes its dependent rows
  // along.
  ok(Op::Event{.run_id = "oldest-done",
               .seq = 0,
               .at = at(2),
               .event = AgentEvent::Note{.text = "n"},
               .summary = summary("oldest-done", at(2))});
  ok(Op::AddCheckpoint{.run_id = "oldest-done", .checkpoint = {.rel = "a", .abs = "/p/a"}});
  // The two older runs beyond the newest 200 are exempt, so they do not
  // make room; the finished run goes once it is beyond the newest 200 too.
  for (int i = 3; i < 202; ++i)
    create(fmt::format("r{}", i), at(i));
  // 3 + 199 runs. The newest 200 are r3 to r201 and "oldest-done", which is therefore just inside
  // the limit.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_runs"), 202);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_checkpoints WHERE run_id = 'oldest-done'"), 1);
  // One more run pushes "oldest-done" to place 201. It goes, and the total is again 202: the
  // newest 200 plus the two exempt runs.
  create("r202", at(202));
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_runs WHERE id = 'oldest-done'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_events WHERE run_id = 'oldest-done'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_checkpoints WHERE run_id = 'oldest-done'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_runs WHERE id IN ('old-running','old-copy')"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_runs"), 202);
}

TEST_F(StoreTest, EventsKeepTheSummaryOfTheHighestSeq) {
  create("r", at(0), "running");
  auto event = [&](std::int64_t seq, std::string state) {
    ok(Op::Event{.run_id = "r",
                 .seq = seq,
                 .at = at(static_cast<int>(seq)),
                 .event = AgentEvent::Status{.state = state},
                 .summary = summary("r", at(0), state)});
  };
  // Event 5 arrives after event 7. Both are stored, but the row keeps the state and number of 7,
  // so a late event cannot set a finished run back to running.
  event(7, "done");
  event(5, "running");
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_events WHERE run_id = 'r'"), 2);
  EXPECT_EQ(count("SELECT last_seq FROM agent_runs"), 7);
  EXPECT_EQ(text("SELECT state FROM agent_runs"), "done");
  // No run row: the event is kept, and that is no error.
  ok(Op::Event{.run_id = "ghost",
               .seq = 0,
               .at = at(0),
               .event = AgentEvent::Note{.text = "x"},
               .summary = summary("ghost", at(0))});
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_events WHERE run_id = 'ghost'"), 1);
  // A replaced row starts again at -1 and keeps its events.
  create("r", at(0), "running");
  // At -1, even an event with number 0 counts as newer than the row. The old events are still
  // there, so the two can disagree until new events arrive.
  EXPECT_EQ(count("SELECT last_seq FROM agent_runs WHERE id = 'r'"), -1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_events WHERE run_id = 'r'"), 2);
}

TEST_F(StoreTest, CheckpointContentsAboveFiveMebibytesAreNotKept) {
  struct Case {
    const char* rel;
    std::optional<std::size_t> size;
    bool too_large_flag;
    const char* expected; // original IS NULL, existed, too_large
  } cases[] = {
      {"limit", kMaxCheckpointBytes, false, "0|1|0"},
      {"over", kMaxCheckpointBytes + 1, false, "1|1|1"},
      {"new", std::nullopt, false, "1|0|0"},
      {"flagged", 10, true, "1|1|1"},
  };
  for (const auto& c : cases) {
    types::Checkpoint checkpoint{.rel = c.rel, .abs = std::string("/p/") + c.rel};
    if (c.size) checkpoint.original = std::vector<std::byte>(*c.size, std::byte{'x'});
    checkpoint.too_large = c.too_large_flag;
    checkpoint.created_dirs = {"/p/d", "/p/d/e"};
    ok(Op::AddCheckpoint{.run_id = "r", .checkpoint = std::move(checkpoint)});
    EXPECT_EQ(text(fmt::format("SELECT (original IS NULL) || '|' || existed || '|' || too_large "
                               "FROM agent_checkpoints WHERE rel = '{}'",
                               c.rel)),
              c.expected)
        << c.rel;
  }
  EXPECT_EQ(text("SELECT created_dirs FROM agent_checkpoints WHERE rel = 'new'"),
            R"(["/p/d","/p/d/e"])");
  // The full contents were stored, not just a shortened part.
  EXPECT_EQ(count("SELECT length(original) FROM agent_checkpoints WHERE rel = 'limit'"),
            static_cast<long long>(kMaxCheckpointBytes));
  // The first checkpoint of a path wins.
  ok(Op::AddCheckpoint{.run_id = "r",
                       .checkpoint = {.rel = "other", .abs = "/p/limit", .original = {}}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_checkpoints WHERE abs = '/p/limit'"), 1);
  EXPECT_EQ(text("SELECT rel FROM agent_checkpoints WHERE abs = '/p/limit'"), "limit");

  // Checkpoints are dropped by absolute path, not by `rel`. "limit" and "flagged" are left.
  ok(Op::DropCheckpoint{.run_id = "r", .paths = {"/p/over", "/p/new"}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_checkpoints"), 2);
}

TEST_F(StoreTest, LongToolArgumentTextsAreCutWhenStored) {
  // One text is over the limit of 4096 and one exactly at it; the second must come back unchanged.
  const std::string long_text(5000, 'a');
  const std::string kept(4096, 'b');
  types::Json args = {{"content", long_text}, {"list", {kept, long_text}}, {"n", 1}};
  ok(Op::Event{.run_id = "r",
               .seq = 0,
               .at = at(0),
               .event = AgentEvent::ToolCall{.call_id = "1", .name = "write_file", .args = args},
               .summary = summary("r", at(0))});
  ok(Op::Event{.run_id = "r",
               .seq = 1,
               .at = at(1),
               .event = AgentEvent::AssistantText{.text = long_text},
               .summary = summary("r", at(0))});
  auto events = load_events(conn(), "r");
  ASSERT_EQ(events.size(), 2u);
  const auto& call = std::get<AgentEvent::ToolCall>(events[0].event);
  const std::string cut = std::string(4096, 'a') + "…[truncated]";
  // Cutting reaches into nested lists and leaves numbers alone. The marker is added after the 4096
  // kept characters, so a cut text is longer than the limit.
  EXPECT_EQ(call.args, (types::Json{{"content", cut}, {"list", {kept, cut}}, {"n", 1}}));
  // Only tool arguments are cut; the assistant's own text is stored whole.
  EXPECT_EQ(std::get<AgentEvent::AssistantText>(events[1].event).text, long_text);

  types::Json accents = std::string();
  // 4097 letters of two bytes each. Cutting by bytes would keep half as many; the expected 4096 *
  // 2 bytes show that characters are counted and that none is split.
  for (int i = 0; i < 4097; ++i)
    accents.get_ref<std::string&>() += "é";
  slim::cut(accents);
  EXPECT_EQ(accents.get<std::string>().size(), 4096 * 2 + std::string("…[truncated]").size());
}

TEST_F(StoreTest, ClearCheckpointsNamesTheContinuingRun) {
  create("r", at(0));
  ok(Op::AddCheckpoint{.run_id = "r", .checkpoint = {.rel = "a", .abs = "/p/a"}});
  // One operation both removes the checkpoints and records in the summary which run continues this
  // one.
  ok(Op::ClearCheckpoints{.run_id = "r", .into = "next"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_checkpoints"), 0);
  EXPECT_EQ(load_run(conn(), "r")->summary.resumed_into, "next");
  // Clearing a run that has no row is not an error.
  ok(Op::ClearCheckpoints{.run_id = "absent", .into = "next"});
}

TEST_F(StoreTest, AWholeRunIsWrittenInOneGoAndPagedBack) {
  auto row = summary("r", at(0), "running");
  Op::Whole whole{.config = config(), .summary = row};
  for (int i = 0; i < 5; ++i)
    whole.events.push_back(
        {.seq = i, .record = {.at = at(i), .event = AgentEvent::Note{fmt::format("n{}", i)}}});
  whole.checkpoints.push_back({.rel = "a", .abs = "/p/a"});
  // The events carry the numbers 0 to 4, and the run row takes over the highest of them.
  ok(std::move(whole));
  EXPECT_EQ(list(conn(), {}).size(), 1u);
  EXPECT_EQ(count("SELECT last_seq FROM agent_runs"), 4);
  EXPECT_EQ(load_checkpoints(conn(), "r").size(), 1u);
  // Reading starts at number 1 and stops after two events, so it gives n1 and n2 although the
  // range goes further.
  const auto page = load_events_page(conn(), "r", 1, 4, 2);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].event, AgentEvent(AgentEvent::Note{"n1"}));
  EXPECT_EQ(page[1].at, at(2));
  EXPECT_EQ(load_events(conn(), "r").size(), 5u);
  // An op of an older event that arrives after it keeps the newer summary.
  row.state = "stale";
  // Number 3 is below the stored 4, so the "stale" summary that comes with it is not taken over.
  ok(Op::Event{
      .run_id = "r", .seq = 3, .at = at(3), .event = AgentEvent::Note{"n3"}, .summary = row});
  EXPECT_EQ(load_run(conn(), "r")->summary.state, "running");
}

// `push_event` chooses the number itself, and `s` is passed by reference: the new stage is written
// back into it as well as into the stored run.
TEST_F(StoreTest, PushEventContinuesAfterTheHighestSeq) {
  auto s = summary("r", at(0), "stopped");
  create("r", at(0), "stopped");
  ASSERT_TRUE(push_event(conn(), "r", s, AgentEvent::Note{.text = "first"}));
  EXPECT_EQ(count("SELECT MAX(seq) FROM agent_events"), 0);
  // Leaves a gap from 0 to 9, so the next number must come from the highest one, 10, and not from
  // the number of events, which would give 2.
  ok(Op::Event{.run_id = "r",
               .seq = 9,
               .at = at(9),
               .event = AgentEvent::Note{.text = "gap"},
               .summary = s});
  ASSERT_TRUE(push_event(conn(), "r", s, AgentEvent::FileChanged{.path = "a", .kind = "created"}));
  EXPECT_EQ(count("SELECT MAX(seq) FROM agent_events"), 10);
  EXPECT_EQ(s.stage, "changed");
  EXPECT_EQ(load_run(conn(), "r")->summary.stage, "changed");
}

// The stage a pushed event gives from the stored stage agrees with the meter
// of the whole log, over logs whose proof an event may start again, close,
// verify or leave as it was.
TEST_F(StoreTest, APushedEventsStageAgreesWithTheWholeLogs) {
  auto call = [](std::string id, std::string command) -> AgentEvent {
    return AgentEvent::ToolCall{
        .call_id = std::move(id), .name = "run_command", .args = {{"command", command}}};
  };
  auto result = [](std::string id, bool ok) -> AgentEvent {
    return AgentEvent::ToolResult{.call_id = std::move(id), .ok = ok, .output = "out"};
  };
  const AgentEvent change = AgentEvent::FileChanged{.path = "a", .kind = "modified"};
  // The logs cover no proof at all, a build, a test, a test followed by a failed build, a test
  // with no change before it, and a test call still waiting for its result.
  const std::vector<std::vector<AgentEvent>> logs = {
      {},
      {change},
      {change, call("b", "make"), result("b", true)},
      {change, call("t", "ctest"), result("t", true)},
      {change, call("t", "ctest"), result("t", true), call("b", "make"), result("b", false)},
      {call("t", "ctest"), result("t", true)},
      {change, call("open", "npm test")},
  };
  // `result("open", true)` closes the waiting call of the last log. In the other logs no call has
  // that id, so the result has nothing to prove.
  const std::vector<AgentEvent> pushed = {
      AgentEvent::Note{.text = "Undo: restored 1 file"},
      AgentEvent::Status{.state = "interrupted"},
      change,
      AgentEvent::ToolCall{.call_id = "e", .name = "Edit", .args = {{"file_path", "b"}}},
      call("w", "sed -i s/a/b/ a"),
      call("l", "ls"),
      result("open", true),
      AgentEvent::Done{.summary = "ok", .steps = 1},
  };
  // States before and after the push. Moving into or out of "done" matters because "verified"
  // depends on it, even when the event itself proves nothing.
  const std::pair<const char*, const char*> states[] = {
      {"running", "running"}, {"done", "done"}, {"running", "done"}, {"done", "interrupted"}};
  int n = 0;
  // 2 harnesses, 7 logs, 8 events and 4 state pairs make 448 cases, each under an id of its own so
  // that no case reads another's events.
  for (const auto harness : {types::Harness::Vessric, types::Harness::Claude})
    for (const auto& log : logs)
      for (const auto& event : pushed)
        for (const auto& [before, after] : states) {
          const std::string id = fmt::format("r{}", n++);
          auto s = summary(id, at(0), before);
          s.harness = harness;
          std::vector<types::AgentEventRecord> records;
          for (const auto& earlier : log)
            records.push_back({.at = at(1), .event = earlier});
          // The stored stage must be right for the earlier log and state, because the push is
          // meant to go on from it.
          s.stage = meter::meter(records, before, harness).stage;
          ok(Op::Create{.config = config(), .summary = s});
          for (std::size_t i = 0; i < log.size(); ++i)
            ok(Op::Event{.run_id = id,
                         .seq = static_cast<std::int64_t>(i),
                         .at = at(1),
                         .event = log[i],
                         .summary = s});
          // The new state is set before the push, since `push_event` reads it from the summary it
          // is given.
          s.state = after;
          ASSERT_TRUE(push_event(conn(), id, s, event));
          records.push_back({.at = at(2), .event = event});
          // The expected stage comes from metering the full log again, with the pushed event at
          // its end.
          EXPECT_EQ(s.stage, meter::meter(records, after, harness).stage)
              << id << ": " << types::write(event) << " after " << log.size() << " events, "
              << before << " to " << after;
        }
}

TEST_F(StoreTest, InterruptedRunsGetANoteThenTheirStatus) {
  // Waiting for an approval counts as still in progress, so this run is marked, while the finished
  // one gets neither events nor a new state.
  create("waiting", at(0), "waiting_approval");
  create("finished", at(1), "done");
  mark_interrupted(conn());
  auto events = load_events(conn(), "waiting");
  // The note comes first, so the log ends with the status that the run row also shows.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, AgentEvent(AgentEvent::Note{
                                 .text = "Corvanthis closed while this run was in progress."}));
  EXPECT_EQ(events[1].event, AgentEvent(AgentEvent::Status{.state = "interrupted"}));
  EXPECT_EQ(text("SELECT state FROM agent_runs WHERE id = 'waiting'"), "interrupted");
  EXPECT_TRUE(load_events(conn(), "finished").empty());
  EXPECT_EQ(text("SELECT state FROM agent_runs WHERE id = 'finished'"), "done");
}

TEST_F(StoreTest, ASavingFailureIsPrintedOncePerProcess) {
  create("r", at(0), "running");
  // Without this table the events cannot be stored, which forces the failure.
  exec("DROP TABLE agent_events");
  // The flag belongs to the whole process, so an earlier failure in another test would otherwise
  // keep this one silent.
  WARNED = false;
  testing::internal::CaptureStderr();
  mark_interrupted(conn());
  mark_interrupted(conn());
  warn_once("later");
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(printed.starts_with(
      "[corvanthis] saving agent runs failed (runs will not survive a restart): "))
      << printed;
  // Two failed calls and one direct warning print a single line between them.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  EXPECT_TRUE(WARNED);
}

TEST(RunTime, IsUtcWithAnOffsetAndOnlyTheDigitsNeeded) {
  using namespace std::chrono;
  // A whole second has no fraction. Finer times get three, six or nine digits, the shortest group
  // that loses nothing: 5 microseconds become .000005.
  const sys_seconds base = sys_days(2026y / 1 / 2) + 3h + 4min + 5s;
  EXPECT_EQ(store::rfc3339_offset(base), "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(store::rfc3339_offset(base + 120ms), "2026-01-02T03:04:05.120+00:00");
  EXPECT_EQ(store::rfc3339_offset(base + 5us), "2026-01-02T03:04:05.000005+00:00");
  EXPECT_EQ(store::rfc3339_offset(base + 7ns), "2026-01-02T03:04:05.000000007+00:00");
  const std::string text = now();
  // The shortest form has 19 characters of date and time and 6 of offset, 25 in all. The current
  // time may add a fraction, so only a lower bound is checked.
  EXPECT_TRUE(text.size() >= 25 && text[10] == 'T' && text.ends_with("+00:00")) << text;
}

} // namespace
} // namespace runs::test
