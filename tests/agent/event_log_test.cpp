// A run's event log: the newest events held by the session, the older ones
// read back from the store, the note and the whole write after a failed save,
// a database another process holds, and a long external run's memory to its
// end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/cli/cli.h"
#include "agent/commands/commands.h"
#include "agent/registry.h"
#include "agent/session.h"
#include "agent/view.h"
#include "preview/shot/shot.h"
#include "runs/load.h"
#include "runs/store.h"
#include "store/db.h"
#include "support/app_env.h"
#include "support/fake_agents.h"
#include "support/git_repo.h"
#include "support/peak.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using types::AgentEvent;

types::AgentConfig config(std::string project = "/p") {
  return {.project_path = std::move(project), .model = "m", .objective = "fix it"};
}

// Gives an empty text for events of other kinds, so they cannot match an expected note.
std::string note_of(const types::AgentEventRecord& record) {
  const auto* note = std::get_if<AgentEvent::Note>(&record.event);
  return note ? note->text : "";
}

// Every record from `from` on with its index, as the reader hands them out.
std::vector<std::pair<std::size_t, std::string>> read_notes(const agent::Session& session,
                                                            std::size_t from) {
  std::vector<std::pair<std::size_t, std::string>> out;
  // Returning true asks for the next record; false would end the reading.
  session.read_events(from, [&](std::size_t index, types::AgentEventRecord record) {
    out.emplace_back(index, note_of(record));
    return true;
  });
  return out;
}

// The log has to read as one sequence although its two parts come from different places.
TEST(EventLog, OlderEventsComeBackFromTheStoreNewerOnesFromTheSession) {
  support::AppEnv env;
  auto session = agent::Session::create("run-1", config(), "/p", nullptr);
  session->set_persister(runs::persister(env.registry));
  // 1000 events more than the session holds, so indexes 0 to 999 can come only from the store.
  constexpr std::size_t kEvents = agent::kHeldEvents + 1000;
  for (std::size_t i = 0; i < kEvents; ++i)
    session->emit(AgentEvent::Note{.text = fmt::format("n{}", i)});
  {
    // Marks in the stored rows show which records are read back from the store.
    auto db = env.app.db->lock();
    // Turns "n5" into "stored 5" in every row. The pattern relies on the event being stored as
    // JSON without a space after the colon.
    ASSERT_TRUE(db.conn().exec(
        "UPDATE agent_events SET event = replace(event, '\"text\":\"n', '\"text\":\"stored ')"));
  }
  const auto notes = read_notes(*session, 0);
  ASSERT_EQ(notes.size(), kEvents);
  for (std::size_t i = 0; i < kEvents; ++i) {
    ASSERT_EQ(notes[i].first, i);
    // The boundary is index 1000: below it the marked text is expected, from there on the text as
    // it was emitted.
    const bool held = i >= kEvents - agent::kHeldEvents;
    ASSERT_EQ(notes[i].second, held ? fmt::format("n{}", i) : fmt::format("stored {}", i)) << i;
  }
  const auto tail = session->events_from(kEvents - 3);
  // `length` is the length of the whole log, not the number of events returned, which is three
  // here.
  EXPECT_EQ(tail.length, kEvents);
  ASSERT_EQ(tail.events.size(), 3u);
  EXPECT_EQ(note_of(tail.events[2]), fmt::format("n{}", kEvents - 1));
  // The snapshot too is complete, with the stored part in front of the held one.
  EXPECT_EQ(session->snapshot().events.size(), kEvents);
  // A reader may stop early; the record it declined is not counted.
  std::size_t seen = 0;
  // Starts at 10, takes 10 and 11 and declines 12. So two records are seen, and the length is 12,
  // the index at which a later read would go on.
  auto stopped = session->read_events(
      10, [&](std::size_t index, types::AgentEventRecord) { return index < 12 && ++seen; });
  EXPECT_EQ(seen, 2u);
  EXPECT_EQ(stopped.length, 12u);
}

// Rows the store cannot read, at the edges of the readers' pages (of 4
// here): each readable record comes once, in order, under its own seq, from
// a stored run and from a live one whose oldest records came back from the
// store; a reader starting past a gap starts where it asked.
TEST(EventLog, UnreadableRowsAtPageEdgesAreLeftOutAndNoRecordComesTwice) {
  constexpr std::size_t kStored = 12;
  // With pages of 4 from index 0, the pages are 0 to 3, 4 to 7 and 8 to 11. The cases lose the
  // last row of a page, the first of the next, both, a whole page, the two ends of the log, and
  // nothing.
  const std::vector<std::vector<int>> cases = {{3}, {4}, {3, 4}, {4, 5, 6, 7}, {0}, {11}, {}};
  for (const auto& lost : cases) {
    SCOPED_TRACE(fmt::format("unreadable {}", fmt::join(lost, ",")));
    support::AppEnv env;
    env.app.agents = std::make_shared<agent::Registry>();
    auto session = agent::Session::create("live", config(), "/p", nullptr);
    session->set_persister(runs::persister(env.registry));
    // Twelve events more than the session holds, so exactly the indexes 0 to 11 have to be read
    // from the store, as for the stored run.
    for (std::size_t i = 0; i < agent::kHeldEvents + kStored; ++i)
      session->emit(AgentEvent::Note{.text = fmt::format("n{}", i)});
    env.app.agents->insert(session);
    // Writes the second run in one operation, with its sequence numbers set by hand to match the
    // live run's.
    runs::Op::Whole whole{.config = config(),
                          .summary = {.id = "stored", .project_path = "/p", .state = "done"}};
    for (std::size_t i = 0; i < kStored; ++i)
      whole.events.push_back(
          {.seq = static_cast<std::int64_t>(i),
           .record = {.at = runs::now(),
                      .event = AgentEvent::Note{.text = fmt::format("n{}", i)}}});
    {
      auto db = env.app.db->lock();
      ASSERT_TRUE(runs::apply(db.conn(), std::move(whole)));
      // The update names no run, so the same rows become unreadable in both.
      for (int seq : lost)
        ASSERT_TRUE(db.conn().exec(
            fmt::format("UPDATE agent_events SET event = 'not json' WHERE seq = {}", seq)));
    }
    for (const std::string id : {"stored", "live"}) {
      SCOPED_TRACE(id);
      // Starting at 5 begins past the gaps at 3 and 4 but inside the gap from 4 to 7, where the
      // first record must be 8.
      for (std::size_t from : {std::size_t{0}, std::size_t{5}}) {
        std::vector<std::pair<std::size_t, std::string>> seen;
        auto tail = agent::read_events(
            env.app, id, from,
            [&](std::size_t index, types::AgentEventRecord record) {
              // The live run goes on past 11 with its held events. Stopping at 12 lets both runs
              // be compared with the same list.
              if (index >= kStored) return false;
              seen.emplace_back(index, note_of(record));
              return true;
            },
            4);
        ASSERT_TRUE(tail);
        std::vector<std::pair<std::size_t, std::string>> expected;
        for (std::size_t i = from; i < kStored; ++i)
          if (std::find(lost.begin(), lost.end(), static_cast<int>(i)) == lost.end())
            expected.emplace_back(i, fmt::format("n{}", i));
        EXPECT_EQ(seen, expected);
        // The length counts positions and not readable records: it is 12 even when row 11 itself
        // is lost.
        EXPECT_EQ(tail->length, kStored);
      }
    }
  }
}

// A store that refuses every op while it is down.
struct Flaky {
  // Guards both fields below, as the test changes and reads them while a session may be saving.
  std::mutex mutex;
  bool down = true;
  std::vector<runs::Op> applied;

  // The persister keeps a pointer to this object, so the store has to outlive the session that
  // uses it. The test declares it first for that reason to hold.
  runs::Persister persister() {
    return runs::Persister(
        [this](runs::Op op) -> std::expected<void, std::string> {
          std::lock_guard lock(mutex);
          // This text comes back in the note that the run writes about its failed save.
          if (down) return std::unexpected(std::string("database is locked"));
          applied.push_back(std::move(op));
          return {};
        },
        [](std::string_view, std::int64_t from, std::int64_t, std::size_t) {
          // Reading back gives no records and no progress, so an event the session had let go of
          // would be missing from the log.
          return runs::EventPage{.records = {}, .next = from};
        });
  }
};

TEST(EventLog, AFailedSaveNotesTheRunOnceAndTheNextSaveWritesItWhole) {
  Flaky store;
  auto session = agent::Session::create("run-1", config(), "/p", nullptr);
  session->set_persister(store.persister());
  // 500 more than the session normally holds, which forces it to keep more than its limit while
  // nothing is saved.
  constexpr std::size_t kWhileDown = agent::kHeldEvents + 500;
  for (std::size_t i = 0; i < kWhileDown; ++i)
    session->emit(AgentEvent::Note{.text = fmt::format("n{}", i)});
  // Made while the store is down as well, so the later whole write has to include it.
  session->checkpoint({.path = "/p/lk.txt", .created_dirs = {}, .original = std::nullopt},
                      "lk.txt");
  const std::string kNote = "This run could not be saved (database is locked); it will be saved "
                            "when the store is free again.";
  // Nothing the store lacks is let go of.
  auto notes = read_notes(*session, 0);
  // One more than was emitted: the failure note takes index 0, and "n0" moves to index 1.
  ASSERT_EQ(notes.size(), kWhileDown + 1);
  EXPECT_EQ(notes[0].second, kNote);
  EXPECT_EQ(notes[1].second, "n0");

  {
    std::lock_guard lock(store.mutex);
    store.down = false;
  }
  // The first save after the store is back. It is this event that brings about the whole write.
  session->emit(AgentEvent::Status{.state = "done"});
  session->emit(AgentEvent::Note{.text = "after"});
  // Taken only after the last emit: a save locks the same mutex, so emitting while holding it
  // could deadlock.
  std::lock_guard lock(store.mutex);
  // The whole run, the status event and the later note.
  ASSERT_EQ(store.applied.size(), 3u);
  const auto* whole = std::get_if<runs::Op::Whole>(&store.applied[0]);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->summary.state, "done");
  EXPECT_EQ(whole->config.objective, "fix it");
  // The emitted notes, the failure note and the status. The status is thus part of the whole write
  // and also follows as an operation of its own, so the store receives that sequence number twice.
  ASSERT_EQ(whole->events.size(), kWhileDown + 2);
  for (std::size_t i = 0; i < whole->events.size(); ++i)
    ASSERT_EQ(whole->events[i].seq, static_cast<std::int64_t>(i));
  EXPECT_EQ(note_of(whole->events[0].record), kNote);
  ASSERT_EQ(whole->checkpoints.size(), 1u);
  EXPECT_EQ(whole->checkpoints[0].rel, "lk.txt");
  // Then each op alone again, and the note only once.
  EXPECT_EQ(std::get<runs::Op::Event>(store.applied[1]).seq,
            static_cast<std::int64_t>(kWhileDown + 1));
  EXPECT_EQ(std::get<runs::Op::Event>(store.applied[2]).seq,
            static_cast<std::int64_t>(kWhileDown + 2));
  // Every save failed while the store was down, yet the log holds a single note about it.
  EXPECT_EQ(std::count_if(whole->events.begin(), whole->events.end(),
                          [&](const auto& numbered) { return note_of(numbered.record) == kNote; }),
            1);
}

TEST(EventLog, ARunStartedWhileAnotherProcessHoldsTheDatabaseIsStoredAfter) {
  support::AppEnv env;
  env.app.agents = std::make_shared<agent::Registry>();
  agent::register_commands(env.dispatcher);
  support::TempDir project{"corvanthis-locked"};
  const fs::path file = fs::canonical(project.path()) / "lk.txt";
  const fs::path held = project / "held";
  // Holds the write lock for 6 s, longer than the store's busy wait.
  std::thread holder([&] {
    // The marker file is touched after BEGIN EXCLUSIVE and before the sleep, so once it exists the
    // lock is being held.
    support::run_process(
        {"/bin/sh", "-c",
         fmt::format("printf 'BEGIN EXCLUSIVE;\\n.shell touch {}\\n.shell sleep 6\\nCOMMIT;\\n' | "
                     "sqlite3 {}",
                     held.string(), (env.app.data_dir / store::kFileName).string())},
        {.timeout = 30s});
  });
  // Waits up to five seconds, 500 times 10 ms, for the lock to be taken. Starting earlier could
  // let the run save before the lock is there.
  for (int i = 0; i < 500 && !fs::exists(held); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(held));

  auto session =
      agent::Session::create("locked", config(project.path().string()), project.path(), nullptr);
  env.app.agents->insert(session);
  session->set_persister(runs::persister(env.registry));
  support::write_file(file, "new\n");
  // No original means that the run created the file, so the undo at the end has to delete it.
  session->checkpoint({.path = file, .created_dirs = {}, .original = std::nullopt}, "lk.txt");
  session->emit(AgentEvent::FileChanged{.path = "lk.txt", .kind = "created"});
  session->emit(AgentEvent::Status{.state = "done"});
  holder.join();
  // With the session out of the registry, the commands below can answer only from the store.
  env.app.agents->remove("locked");

  auto listed = env.call("agent_list");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["state"], "done");
  auto stored = env.call("agent_get", {{"id", "locked"}});
  ASSERT_TRUE(stored) << stored.error();
  // The failure note is the first event, which shows that the run really met the locked database.
  // Only the start is compared, as the reason in the brackets comes from the store.
  EXPECT_TRUE((*stored)["events"][0]["event"]["text"].get<std::string>().starts_with(
      "This run could not be saved ("))
      << types::dump((*stored)["events"]);
  auto undone = env.call("agent_undo_all", {{"id", "locked"}});
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_EQ((*undone)["deleted"], types::Json::array({"lk.txt"}));
  EXPECT_FALSE(fs::exists(file));
}

// Runs the same external agent with a short and a long output and compares the peaks, so the
// memory the process needs anyway cancels out.
TEST(EventLog, ALongExternalRunStreamsEveryEventInBoundedMemory) {
  support::AppEnv env;
  support::TempDir home{"corvanthis-log-home"}, tmp{"corvanthis-log-tmp"};
  support::GitRepo repo;
  support::FakeAgents agents{{"claude"}};
  env.app.agents = std::make_shared<agent::Registry>();
  support::EnvGuard home_env{"HOME", home.path().string()};
  // Puts the fake program on the search path, so that the run starts it by its usual name.
  support::EnvGuard path_env{"PATH", agents.path_env()};
  support::EnvGuard tmp_env{"TMPDIR", tmp.path().string()};
  support::EnvGuard mode{"FAKE_CLAUDE", "agent"};
  const std::string filler(500, 'x');
  // The run's peak resident memory (kB) and the events it streamed.
  auto run = [&](std::size_t lines) {
    const fs::path replay = tmp / fmt::format("run-{}.jsonl", lines);
    {
      // The block closes the file, and so flushes it, before the fake program replays it.
      std::ofstream out(replay);
      // Doubled braces are how fmt writes a single one. Each line becomes one assistant text with
      // its number and the filler.
      for (std::size_t i = 0; i < lines; ++i)
        out << fmt::format(
                   R"({{"type":"assistant","message":{{"content":[{{"type":"text","text":"t{} {}"}}]}}}})",
                   i, filler)
            << '\n';
      out << R"({"type":"result","subtype":"success","num_turns":1,"result":"ok"})" << '\n';
    }
    support::EnvGuard replay_env{"FAKE_AGENT_REPLAY", replay.string()};
    // Counts what the session hands to its listener, to be compared with what the log gives back.
    std::size_t streamed = 0;
    auto session = agent::Session::create(
        fmt::format("run-{}", lines),
        {.project_path = repo.path().string(), .objective = "o", .harness = types::Harness::Claude},
        fs::canonical(repo.path()).string(), [&](AgentEvent) { ++streamed; });
    session->set_persister(runs::persister(env.registry));
    env.app.agents->insert(session);
    // Reset only after the replay file is written, so neither that nor the earlier run counts
    // towards this peak.
    support::reset_peak();
    agent::cli::run(*session, "http://127.0.0.1:11434");
    // The run's end looks for the page it touched, live and once stored.
    preview::auto_shot(env.app, repo.path(), session->id());
    env.app.agents->remove(session->id());
    preview::auto_shot(env.app, repo.path(), session->id());
    // Taken before the log is read back, so the measure covers the run and the two looks for its
    // page.
    const long peak = support::peak_kb();
    EXPECT_EQ(session->summary().state, "done");
    std::size_t read = 0, texts = 0;
    session->read_events(0, [&](std::size_t index, types::AgentEventRecord record) {
      // The index has to match a running count, which rules out gaps, repeats and a wrong order.
      EXPECT_EQ(index, read++);
      if (const auto* text = std::get_if<AgentEvent::AssistantText>(&record.event)) {
        EXPECT_EQ(text->text, fmt::format("t{} {}", texts++, filler));
      }
      return true;
    });
    // Each event that was streamed can also be read back, including those that are not assistant
    // text.
    EXPECT_EQ(read, streamed);
    EXPECT_EQ(texts, lines);
    fs::remove(replay);
    return peak;
  };
  constexpr std::size_t kSmall = 10'000, kLarge = 60'000;
  const long small = run(kSmall);
  const long large = run(kLarge);
  fmt::print("[ figure ] an external run of {} lines peaks at {} kB, one of {} lines at {} kB\n",
             kLarge, large, kSmall, small);
  // The longer run has 50,000 more lines of 500 filler characters, about 24,400 kB. Holding them
  // all would exceed the 20,480 kB allowed here, so the test passes only if the older events leave
  // memory.
  EXPECT_LT(large - small, 20 * 1024) << small << " kB, then " << large << " kB";
}

} // namespace
