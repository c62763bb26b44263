// The run store's write side: the persistence operations a live session
// sends (`Op`), their execution on the main database (`apply`), the shared
// callback sessions are given (`persister`), appending to a stored run that is
// not live (`push_event`) and the start-up step for runs a closed program
// left working (`mark_interrupted`).
//
// Every function that takes a connection expects the caller to hold the
// database lock for its whole length; the persister takes it itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "runs/load.h"
#include "store/sqlite.h"
#include "types/agent_session.h"

namespace state {
class StateRegistry;
}

namespace runs {

namespace op {
// Writes the run row, then prunes to the newest 200 runs.
struct Create {
  types::AgentConfig config;
  types::AgentSessionSummary summary;
};
// Appends one event; the summary is written when `seq` is newer than the stored one's.
struct Event {
  std::string run_id;
  std::int64_t seq = 0;
  std::string at;
  types::AgentEvent event;
  types::AgentSessionSummary summary;
};
// Inserts the checkpoint unless the run has one for that path.
struct AddCheckpoint {
  std::string run_id;
  types::Checkpoint checkpoint;
};
// Deletes the run's checkpoints of these absolute paths.
struct DropCheckpoint {
  std::string run_id;
  std::vector<std::string> paths;
};
// Names the continuing run in the summary and deletes every checkpoint.
struct ClearCheckpoints {
  std::string run_id;
  std::string into;
};
// One event of `Whole` with its sequence number.
struct Numbered {
  std::int64_t seq = 0;
  types::AgentEventRecord record;
};
// The run as its session holds it, in one transaction: the run row (then
// pruning, as `Create`), every event given, the summary as `Event` writes it
// for the newest of them, and each checkpoint as `AddCheckpoint` inserts it.
struct Whole {
  types::AgentConfig config;
  types::AgentSessionSummary summary;
  std::vector<Numbered> events; // in seq order
  std::vector<types::Checkpoint> checkpoints;
};
using Variant = std::variant<Create, Event, AddCheckpoint, DropCheckpoint, ClearCheckpoints, Whole>;
} // namespace op

struct Op : op::Variant {
  using Create = op::Create;
  using Event = op::Event;
  using AddCheckpoint = op::AddCheckpoint;
  using DropCheckpoint = op::DropCheckpoint;
  using ClearCheckpoints = op::ClearCheckpoints;
  using Whole = op::Whole;
  using op::Variant::Variant;
};

// Reads back a page of a run's stored event log with seq in [from, before),
// at most `limit` rows, in seq order (`events_page`).
using EventPages = std::function<EventPage(std::string_view run_id, std::int64_t from,
                                           std::int64_t before, std::size_t limit)>;

// What a session stores its run with: `apply` executes one op (the error is
// the store's text); `pages` reads stored events back. Without `pages` the
// session keeps every event in memory.
struct Persister {
  using Apply = std::function<std::expected<void, std::string>(Op)>;
  Apply apply;
  EventPages pages;

  Persister(Apply apply_op, EventPages read = {})
      : apply(std::move(apply_op)), pages(std::move(read)) {}
  // A sink that cannot fail, such as a test's recorder.
  template <class F>
  requires std::is_void_v<std::invoke_result_t<F&, Op>> Persister(F sink)
      : apply([sink = std::move(sink)](Op op) mutable -> std::expected<void, std::string> {
          sink(std::move(op));
          return {};
        }) {}
};

// Earlier contents above this many bytes are not stored.
inline constexpr std::size_t kMaxCheckpointBytes = 5'242'880;
// Runs kept beyond pruning.
inline constexpr std::int64_t kKeptRuns = 200;

// Set by the first printed run-saving failure of the process.
inline std::atomic<bool> WARNED{false};

// Prints "[corvanthis] saving agent runs failed (runs will not survive a
// restart): {error}" to standard error, once per process.
void warn_once(std::string_view error);

// The current time in UTC: RFC 3339 with "+00:00". Every run time is written
// by this, so run times compare as text.
std::string now();

// A summary's compact JSON text.
std::string json(const types::AgentSessionSummary& summary);

// Executes one operation; the error is SQLite's text.
std::expected<void, std::string> apply(store::sqlite::Connection& db, Op op);

// Applies each op under the database lock of the application state in
// `registry`, printing its first failure once, and reads stored events back
// under that lock; thread-safe. The registry must outlive it.
Persister persister(const state::StateRegistry& registry);

// Appends `event` to a stored run after its highest seq, stamped now, with
// `summary` (as stored, changed as the caller wants it written). Its stage
// follows from the stage it carries and the event, or where those cannot
// tell, from the whole log read a row at a time.
std::expected<void, std::string> push_event(store::sqlite::Connection& db,
                                            const std::string& run_id,
                                            types::AgentSessionSummary& summary,
                                            types::AgentEvent event);

// Gives every run not in a final state a closing note and the state
// "interrupted". The first failure ends the step and is printed once.
void mark_interrupted(store::sqlite::Connection& db);

} // namespace runs
