// One session emitting events into the real run store, beside plain SQLite
// running the same INSERT and UPDATE per event with prepared statements; then
// eight sessions at once while `agent_list`'s read (`agent::list_all`) runs
// over 200 stored runs. items_per_second is events per second; p99_emit_us
// and p99_list_us are the 99th percentile latencies in microseconds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "agent/registry.h"
#include "agent/view.h"
#include "core/state.h"
#include "runs/store.h"
#include "store/db.h"
#include "support/bench_data.h"
#include "support/bench_scale.h"

namespace {

using Clock = std::chrono::steady_clock;
using types::AgentEvent;

// Times emits through sessions that persist to the run store, and times reads of the list over
// runs already stored. A Fixture supplies the database, the registry and the sessions; event(i)
// supplies the same repeating mix to the session and plain SQLite loops; p99_us reduces the
// collected microseconds to one number. In the emitting benchmarks the Fixture is built inside the
// timed loop, so items_per_second includes its setup, while the percentiles cover just the
// individual calls.
const int kEvents = bench::scaled(100'000);

// Members are destroyed in reverse order, so app and registry drop their references to the state
// before data_, which owns the folder and is declared first, goes away.
class Fixture {
public:
  Fixture() {
    app = std::make_shared<state::AppState>();
    app->data_dir = data_.dir;
    // This moves the connection out of data_, so from here on the database is reached through
    // app->db.
    app->db = std::make_shared<store::Db>(std::move(*data_.connection));
    app->agents = std::make_shared<agent::Registry>();
    registry.manage(app);
  }
  // The persister is attached before the session is listed or returned, so no caller can emit
  // without it. The event callback does nothing, which keeps delivery to a listener out of the
  // measured cost.
  std::shared_ptr<agent::Session> session(const std::string& id) {
    auto s = agent::Session::create(
        id, {.project_path = "/p", .model = "m", .objective = "make the tests pass"}, "/p",
        [](AgentEvent) {});
    s->set_persister(runs::persister(registry));
    app->agents->insert(s);
    return s;
  }
  bench::BenchData data_;
  state::StateRegistry registry;
  std::shared_ptr<state::AppState> app;
};

// A typical mix: calls with arguments, their results, text and notes.
AgentEvent event(int i) {
  // A result names the call just before it: i = 4 makes call c4 and i = 5 makes the result for c4.
  // The pairing holds as long as the caller counts up from 0 without gaps.
  switch (i % 4) {
  case 0:
    return AgentEvent::ToolCall{.call_id = fmt::format("c{}", i),
                                .name = "read_file",
                                .args = {{"path", "src/main.cpp"}},
                                .summary = "src/main.cpp"};
  case 1:
    return AgentEvent::ToolResult{.call_id = fmt::format("c{}", i - 1),
                                  .ok = true,
                                  .summary = "read 120 lines",
                                  .output = std::string(400, 'x')};
  case 2:
    return AgentEvent::AssistantText{.text = "Looking at the main loop next."};
  default:
    return AgentEvent::Note{.text = "step"};
  }
}

// Takes the samples by value because sorting reorders them; callers move theirs in to avoid a
// copy.
double p99_us(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // The division rounds down, so the index stays below the size: 200 samples read index 198, and a
  // single sample reads index 0.
  return samples[samples.size() * 99 / 100];
}

void BM_session_emit(benchmark::State& state) {
  for (auto _ : state) {
    Fixture f;
    auto s = f.session("run-1");
    std::vector<double> latency;
    // Reserving up front keeps reallocation of the samples out of the iteration's total time.
    latency.reserve(kEvents);
    for (int i = 0; i < kEvents; ++i) {
      const auto start = Clock::now();
      // The event is built inside the timed span, so each latency includes making it as well as
      // emitting it.
      s->emit(event(i));
      latency.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    state.counters["p99_emit_us"] = p99_us(std::move(latency));
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

// The same two statements per event in one transaction, prepared once, with
// the texts the session would write.
void BM_plain_sqlite(benchmark::State& state) {
  for (auto _ : state) {
    Fixture f;
    // Puts one session in the registry, which the front() call below needs in order to have a
    // summary to write.
    f.session("run-1");
    // Held for the rest of the iteration, because the raw handle bypasses the lock. It is declared
    // after the fixture, so it is released before the database goes.
    auto guard = f.app->db->lock();
    sqlite3* db = guard.conn().handle();
    sqlite3_stmt *insert = nullptr, *update = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT OR REPLACE INTO agent_events(run_id, seq, at, event) "
                       "VALUES (?1,?2,?3,?4)",
                       -1, &insert, nullptr);
    // The last_seq condition lets a row move forward but not back: with last_seq at 5, an update
    // carrying 5 or 4 changes nothing.
    sqlite3_prepare_v2(db,
                       "UPDATE agent_runs SET summary = ?2, state = ?3, updated_at = ?4, "
                       "last_seq = ?5 WHERE id = ?1 AND last_seq < ?5",
                       -1, &update, nullptr);
    // Built once outside the loop, so the per-event cost holds no JSON work for the summary.
    const std::string summary = runs::json(f.app->agents->list().front());
    for (int i = 0; i < kEvents; ++i) {
      const std::string at = runs::now();
      const std::string text = types::write(event(i));
      // Without an explicit transaction SQLite would commit the INSERT and the UPDATE separately,
      // two commits per event instead of one.
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      sqlite3_bind_text(insert, 1, "run-1", -1, SQLITE_STATIC);
      sqlite3_bind_int64(insert, 2, i);
      // SQLITE_STATIC means SQLite keeps the pointer and makes no copy, so at and text must live
      // until both steps have run.
      sqlite3_bind_text(insert, 3, at.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 4, text.c_str(), -1, SQLITE_STATIC);
      sqlite3_step(insert);
      // A stepped statement must be reset before it can be bound again. Reset keeps the old
      // bindings, which is why each round binds all parameters anew before stepping.
      sqlite3_reset(insert);
      sqlite3_bind_text(update, 1, "run-1", -1, SQLITE_STATIC);
      sqlite3_bind_text(update, 2, summary.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(update, 3, "running", -1, SQLITE_STATIC);
      sqlite3_bind_text(update, 4, at.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(update, 5, i);
      sqlite3_step(update);
      sqlite3_reset(update);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    // Statements are finalized while the connection is still open, since SQLite refuses a plain
    // close with statements outstanding.
    sqlite3_finalize(insert);
    sqlite3_finalize(update);
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

void BM_eight_sessions_and_list(benchmark::State& state) {
  // Integer division drops a remainder: 1,001 events give 125 per session, 1,000 in all. The item
  // count below therefore uses per_session * 8.
  const int per_session = kEvents / 8;
  for (auto _ : state) {
    Fixture f;
    for (int r = 0; r < 200; ++r) {
      auto s = f.session(fmt::format("stored-{}", r));
      s->emit(AgentEvent::Status{.state = "done"});
      // Taking the finished session out of the live registry leaves the run to be found in the
      // store.
      f.app->agents->remove(s->id());
    }
    std::atomic<bool> done = false;
    std::vector<double> lists;
    // Until the join, this thread alone touches lists, so done is the one variable here that needs
    // to be atomic. The pause between reads falls outside the timed span.
    std::thread lister([&] {
      while (!done.load()) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(agent::list_all(*f.app));
        lists.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    // Sized before the threads start, so each writer fills its own inner vector without a lock and
    // the outer one never moves.
    std::vector<std::vector<double>> emits(8);
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w)
      writers.emplace_back([&, w] {
        auto s = f.session(fmt::format("live-{}", w));
        emits[w].reserve(per_session);
        for (int i = 0; i < per_session; ++i) {
          const auto start = Clock::now();
          s->emit(event(i));
          emits[w].push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
      });
    for (auto& t : writers)
      t.join();
    // Set after the writers have joined, so listing continues for as long as they emit. The lister
    // must then be joined before its samples are read.
    done = true;
    lister.join();
    std::vector<double> all;
    // The samples are pooled so that the percentile covers all the emits together, not an average
    // of eight separate percentiles.
    for (auto& e : emits)
      all.insert(all.end(), e.begin(), e.end());
    state.counters["p99_emit_us"] = p99_us(std::move(all));
    state.counters["p99_list_us"] = p99_us(std::move(lists));
  }
  state.SetItemsProcessed(state.iterations() * per_session * 8);
}

// agent_list's read of 200 stored runs with nothing else running.
void BM_list_200(benchmark::State& state) {
  // Built before the loop, so storing the 200 runs is not timed.
  Fixture f;
  for (int r = 0; r < 200; ++r) {
    auto s = f.session(fmt::format("stored-{}", r));
    s->emit(AgentEvent::Status{.state = "done"});
    f.app->agents->remove(s->id());
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(agent::list_all(*f.app));
}

BENCHMARK(BM_list_200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_session_emit)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_plain_sqlite)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
// Real time is needed here because the emitting happens on other threads, whose CPU time the main
// thread's clock does not count.
BENCHMARK(BM_eight_sessions_and_list)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
