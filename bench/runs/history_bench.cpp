// A stored run of 10,000 events with 2,000 usage rows: its flight timeline
// (read from the store, as `agent_flight` does, and built alone from what was
// read) and the configuration of its
// resume (on the loaded events); then deleting a stored run of 10,000 events
// and 500 checkpoints beside the same five DELETE statements on plain SQLite,
// prepared once, in one transaction. Each deletion iteration refills the run
// first, outside the timing.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "agent/registry.h"
#include "core/state.h"
#include "runs/continuation.h"
#include "runs/deletion/deletion.h"
#include "runs/flight/flight.h"
#include "runs/load.h"
#include "runs/store.h"
#include "store/db.h"
#include "support/bench_data.h"
#include "support/bench_scale.h"
#include "usage/by_ref.h"
#include "usage/usage.h"

namespace {

using types::AgentEvent;

const int kEvents = bench::scaled(10'000);
const int kUsage = bench::scaled(2'000);
const int kCheckpoints = bench::scaled(500);
// Every fill reuses this id, so the run has to be deleted before it can be stored again.
constexpr const char* kRun = "history-run";

// Gives a repeating cycle of five. For 5 to 9: a call c5 on src/f5.cpp, its result, a change to
// src/f7.cpp, a line of text and a note. Paths repeat after 300 numbers, so files are touched many
// times.
AgentEvent event(int i) {
  switch (i % 5) {
  case 0:
    return AgentEvent::ToolCall{.call_id = fmt::format("c{}", i),
                                .name = "edit_file",
                                .args = {{"path", fmt::format("src/f{}.cpp", i % 300)}},
                                .summary = fmt::format("src/f{}.cpp", i % 300)};
  case 1:
    // A result always directly follows its call, so `i - 1` is the call's number. Results fail
    // where the number also divides by 7, the first being 21, which answers c20.
    return AgentEvent::ToolResult{.call_id = fmt::format("c{}", i - 1),
                                  .ok = i % 7 != 0,
                                  .summary = "edited",
                                  .output = std::string(300, 'x')};
  case 2:
    return AgentEvent::FileChanged{.path = fmt::format("src/f{}.cpp", i % 300), .kind = "modified"};
  case 3:
    return AgentEvent::AssistantText{.text = "Looking at the next file now."};
  default:
    return AgentEvent::Note{.text = "step"};
  }
}

struct Stored {
  // Declared before `app` so that it is destroyed after it: the app's database and data directory
  // come from here.
  bench::BenchData data;
  std::shared_ptr<state::AppState> app = std::make_shared<state::AppState>();

  Stored() {
    app->data_dir = data.dir;
    // The connection is moved into the app's database, so `data.connection` must not be used after
    // this.
    app->db = std::make_shared<store::Db>(std::move(*data.connection));
    app->agents = std::make_shared<agent::Registry>();
  }
  // The run row, its events and checkpoints, in one transaction.
  void fill() {
    // The lock is held until the function returns, so a caller must not already hold it.
    auto guard = app->db->lock();
    auto& db = guard.conn();
    types::AgentSessionSummary summary{.id = kRun,
                                       .objective = "refactor the parser",
                                       .model = "m",
                                       .project_path = "/p",
                                       .state = "failed",
                                       .steps = 40,
                                       .started_at = "2026-01-01T10:00:00+00:00"};
    if (!runs::apply(
            db, runs::Op::Create{
                    .config = {.project_path = "/p", .model = "m", .objective = summary.objective},
                    .summary = summary}))
      std::abort();
    // Opened after the run row is stored, it covers the event and checkpoint inserts. Without it
    // SQLite would commit each of these thousands of rows separately, and every refill would be
    // far slower.
    auto txn = store::sqlite::Transaction::begin(db);
    auto insert =
        db.prepare("INSERT INTO agent_events(run_id, seq, at, event) VALUES (?1,?2,?3,?4)");
    if (!txn || !insert) std::abort();
    for (int i = 0; i < kEvents; ++i) {
      // Events are one second apart from 10:00:00. Event 3,725 falls at 11:02:05, and the last of
      // 10,000 at 12:46:39.
      const std::string at =
          fmt::format("2026-01-01T{:02}:{:02}:{:02}+00:00", 10 + i / 3600, i / 60 % 60, i % 60);
      if (!insert->bind_all(kRun, i, at, types::write(event(i))) || !insert->run()) std::abort();
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // next row depends on this.
      insert->reset();
    }
    // Each checkpoint has its own path and 512 zero bytes as its original content.
    for (int i = 0; i < kCheckpoints; ++i)
      if (!runs::apply(
              db, runs::Op::AddCheckpoint{.run_id = kRun,
                                          .checkpoint = {.rel = fmt::format("f{}", i),
                                                         .abs = fmt::format("/p/f{}", i),
                                                         .original = std::vector<std::byte>(512)}}))
        std::abort();
    if (!txn->commit()) std::abort();
  }
  // Kept apart from `fill`, which the deletion benchmarks repeat without needing usage rows.
  void fill_usage() {
    auto guard = app->db->lock();
    for (int i = 0; i < kUsage; ++i)
      if (!usage::insert(guard.conn(), {.id = fmt::format("u{}", i),
                                        .at = 1767261600 + i * 5,
                                        .input = 1000,
                                        .output = 200,
                                        .cost = 0.001,
                                        .cost_source = usage::CostSource::Computed,
                                        .ref = kRun}))
        std::abort();
  }
};

void BM_agent_flight(benchmark::State& state) {
  Stored s;
  s.fill();
  s.fill_usage();
  for (auto _ : state) {
    // The whole app is passed and no lock is held here, so each iteration includes reading from
    // the store.
    auto flight = runs::flight::flight_in(*s.app, kRun);
    if (!flight) std::abort();
    benchmark::DoNotOptimize(flight->steps.size());
  }
}

// The timeline alone, on events and usage rows already read.
void BM_flight_timeline(benchmark::State& state) {
  Stored s;
  s.fill();
  s.fill_usage();
  auto guard = s.app->db->lock();
  // Events and usage rows are read once before the loop, which leaves only the building of the
  // timeline to be timed.
  const auto events = runs::load_events(guard.conn(), kRun);
  auto rows = usage::for_ref(guard.conn(), kRun);
  if (!rows) std::abort();
  for (auto _ : state)
    benchmark::DoNotOptimize(runs::flight::build(events, types::Harness::Vessric, *rows));
}

void BM_resume_config(benchmark::State& state) {
  Stored s;
  s.fill();
  auto guard = s.app->db->lock();
  auto loaded = runs::load_run(guard.conn(), kRun);
  const auto events = runs::load_events(guard.conn(), kRun);
  // A short read would make the benchmark look faster, so it aborts unless every stored event came
  // back.
  if (!loaded || events.size() != static_cast<std::size_t>(kEvents)) std::abort();
  for (auto _ : state) {
    auto config = runs::resume_config(loaded->config, loaded->summary, events);
    if (!config) std::abort();
    benchmark::DoNotOptimize(config->objective.size());
  }
}

void BM_agent_delete(benchmark::State& state) {
  Stored s;
  for (auto _ : state) {
    state.PauseTiming();
    // The previous iteration deleted the run, so it is stored again while the clock is paused.
    s.fill();
    state.ResumeTiming();
    if (!runs::deletion::delete_run(*s.app->agents, *s.app->db, s.app->data_dir, kRun, false,
                                    [](const std::filesystem::path&) {}))
      std::abort();
  }
}

void BM_plain_delete(benchmark::State& state) {
  Stored s;
  // The raw handle is kept beyond this guard. It belongs to the database in `s`, and the lock is
  // taken again before the statements run.
  sqlite3* db = nullptr;
  {
    auto guard = s.app->db->lock();
    db = guard.conn().handle();
  }
  sqlite3_stmt* statements[5] = {};
  // Rows that refer to the run go first and the run's own row last, so none is left pointing at a
  // deleted run in between.
  const char* texts[5] = {"DELETE FROM agent_events WHERE run_id = ?1",
                          "DELETE FROM agent_checkpoints WHERE run_id = ?1",
                          "DELETE FROM ship_records WHERE run_key = ?1",
                          "DELETE FROM threads WHERE run_id = ?1",
                          "DELETE FROM agent_runs WHERE id = ?1"};
  for (int i = 0; i < 5; ++i)
    if (sqlite3_prepare_v2(db, texts[i], -1, &statements[i], nullptr) != SQLITE_OK) std::abort();
  for (auto _ : state) {
    state.PauseTiming();
    // `fill` takes the database lock itself, so the guard for the deletion can only be taken after
    // it has returned.
    s.fill();
    state.ResumeTiming();
    auto guard = s.app->db->lock();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (auto* stmt : statements) {
      // SQLITE_STATIC tells SQLite not to copy the text, which holds because `kRun` points to a
      // string literal that lives as long as the program.
      sqlite3_bind_text(stmt, 1, kRun, -1, SQLITE_STATIC);
      // A DELETE returns no rows, so a single step runs it to the end and must report SQLITE_DONE.
      if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
      sqlite3_reset(stmt);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  // Statements must be finalized before `s` goes away, since SQLite does not fully close a
  // connection that still has some.
  for (auto* stmt : statements)
    sqlite3_finalize(stmt);
}

} // namespace

// No iteration count is fixed for these, so the library picks one; the deletion benchmarks must
// therefore work for any number of rounds.
BENCHMARK(BM_agent_flight)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_flight_timeline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_resume_config)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_agent_delete)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plain_delete)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
