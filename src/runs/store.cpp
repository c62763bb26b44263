/*
 * Carries out the write operations of the run store on SQLite. An Op reaches its apply_op overload
 * through apply; live sessions get there by the persister, which finds the database and takes its
 * lock for each call, and stored runs by push_event, which first works out the sequence number and
 * the stage. Operations that touch several tables run in one transaction, and errors travel back
 * as text. The last_seq column keeps a late event from overwriting a newer summary.
 */
#include "runs/store.h"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "core/state.h"
#include "runs/load.h"
#include "runs/meter.h"
#include "runs/slim.h"
#include "store/clock.h"
#include "store/db.h"
#include "text/text.h"

namespace runs {
namespace {

namespace sql = store::sqlite;
using Status = std::expected<void, std::string>;

// The runs beyond the newest 200 that pruning may delete: finished, and
// without a live work thread (deleting those would orphan a working copy).
#define PRUNABLE                                                                                   \
  "SELECT id FROM (SELECT id, state FROM agent_runs ORDER BY created_at DESC, rowid DESC "         \
  "LIMIT -1 OFFSET ?1) WHERE state IN ('done','failed','stopped','interrupted') "                  \
  "AND id NOT IN (SELECT run_id FROM threads WHERE removed_at IS NULL)"

// The order matters: each statement works out the doomed runs again from agent_runs, so the run
// rows must go last, or the first two would find no ids and leave rows behind. ?1 is the number of
// newest runs to skip: with 203 runs and 200 kept, the three oldest are candidates, and those
// unfinished or with a live thread stay.
constexpr std::string_view kPrune[] = {
    "DELETE FROM agent_events WHERE run_id IN (" PRUNABLE ")",
    "DELETE FROM agent_checkpoints WHERE run_id IN (" PRUNABLE ")",
    "DELETE FROM agent_runs WHERE id IN (" PRUNABLE ")",
};
#undef PRUNABLE

// Prepares (from the cache), binds and runs one statement.
template <class... A> Status run(sql::Connection& db, std::string_view text, const A&... values) {
  auto stmt = db.cached(text);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind_all(values...); !bound) return bound;
  return stmt->run();
}

// Leaves the calling function at the first error, before any later commit. It expands to a bare
// `if`, so an `else` written after it would attach to that `if`.
#define TRY(expr)                                                                                  \
  if (auto status_ = (expr); !status_) return std::unexpected(std::move(status_.error()))

// REPLACE puts a new row in place of an old one with the same id, so last_seq, which is not
// listed, returns to its column default. Whoever needs it must set it afterwards, as the Whole
// operation does. State and start time are stored beside the JSON so that pruning can filter and
// sort in SQL.
Status write_run(sql::Connection& db, const types::AgentConfig& config,
                 const types::AgentSessionSummary& s) {
  TRY(run(db,
          "INSERT OR REPLACE INTO agent_runs(id, config, summary, state, resumed_from, "
          "created_at, updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7)",
          s.id, types::write(config), json(s), s.state, s.resumed_from, s.started_at, now()));
  for (std::string_view statement : kPrune)
    TRY(run(db, statement, kKeptRuns));
  return {};
}

// Tool arguments are stored cut, as the log keeps them.
Status write_event(sql::Connection& db, const std::string& run_id, std::int64_t seq,
                   const std::string& at, types::AgentEvent event) {
  // `event` is this function's own copy, so cutting it leaves the record of a caller that passed a
  // copy at full length.
  if (auto* call = std::get_if<types::AgentEvent::ToolCall>(&event))
    slim::cut(call->args);
  else if (auto* ask = std::get_if<types::AgentEvent::ApprovalRequest>(&event))
    slim::cut(ask->args);
  return run(db, "INSERT OR REPLACE INTO agent_events(run_id, seq, at, event) VALUES (?1,?2,?3,?4)",
             run_id, seq, at, types::write(event));
}

// IGNORE keeps the checkpoint stored first, so a later one for the same file cannot replace the
// earlier content.
Status write_checkpoint(sql::Connection& db, const std::string& run_id,
                        const types::Checkpoint& c) {
  const bool existed = c.original.has_value();
  // The limit itself still fits: 5,242,880 bytes are stored, one more sets too_large.
  const bool too_large = c.too_large || (existed && c.original->size() > kMaxCheckpointBytes);
  types::Json dirs = types::Json::array();
  for (const auto& dir : c.created_dirs)
    dirs.push_back(text::valid_utf8(dir.native()));
  auto stmt = db.cached("INSERT OR IGNORE INTO agent_checkpoints(run_id, rel, abs, original, "
                        "existed, too_large, created_dirs) VALUES (?1,?2,?3,?4,?5,?6,?7)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  TRY(stmt->bind_all(run_id, c.rel, text::valid_utf8(c.abs.native())));
  // A NULL original has two meanings, told apart by the next columns: existed 0 means there was no
  // earlier file, existed 1 with too_large 1 means its content was not kept.
  TRY(existed && !too_large ? stmt->bind(4, sql::Blob{*c.original}) : stmt->bind(4, nullptr));
  TRY(stmt->bind(5, existed ? 1 : 0));
  TRY(stmt->bind(6, too_large ? 1 : 0));
  TRY(stmt->bind(7, types::dump(dirs)));
  return stmt->run();
}

Status apply_op(sql::Connection& db, op::Create& create) {
  auto txn = sql::Transaction::begin(db);
  if (!txn) return std::unexpected(std::move(txn.error()));
  TRY(write_run(db, create.config, create.summary));
  return txn->commit();
}

Status apply_op(sql::Connection& db, op::Event& event) {
  auto txn = sql::Transaction::begin(db);
  if (!txn) return std::unexpected(std::move(txn.error()));
  TRY(write_event(db, event.run_id, event.seq, event.at, std::move(event.event)));
  // An event that arrives late is stored but leaves the summary alone: with last_seq at 7, event 5
  // gets its row and this update matches nothing. A run without a row is no error here either.
  TRY(run(db,
          "UPDATE agent_runs SET summary = ?2, state = ?3, updated_at = ?4, last_seq = ?5 "
          "WHERE id = ?1 AND last_seq < ?5",
          event.run_id, json(event.summary), event.summary.state, now(), event.seq));
  return txn->commit();
}

Status apply_op(sql::Connection& db, op::AddCheckpoint& add) {
  return write_checkpoint(db, add.run_id, add.checkpoint);
}

Status apply_op(sql::Connection& db, op::Whole& whole) {
  const std::string& id = whole.summary.id;
  auto txn = sql::Transaction::begin(db);
  if (!txn) return std::unexpected(std::move(txn.error()));
  // Must come before the last_seq update below, because replacing the run row resets that column.
  TRY(write_run(db, whole.config, whole.summary));
  for (auto& numbered : whole.events)
    TRY(write_event(db, id, numbered.seq, numbered.record.at, std::move(numbered.record.event)));
  // Relies on the events being in seq order, so that the last one has the highest number.
  if (!whole.events.empty())
    TRY(run(db, "UPDATE agent_runs SET last_seq = ?2 WHERE id = ?1", id, whole.events.back().seq));
  for (const auto& checkpoint : whole.checkpoints)
    TRY(write_checkpoint(db, id, checkpoint));
  return txn->commit();
}

// Paths are compared as text with the form write_checkpoint stored, which went through valid_utf8.
Status apply_op(sql::Connection& db, op::DropCheckpoint& drop) {
  for (const auto& path : drop.paths)
    TRY(run(db, "DELETE FROM agent_checkpoints WHERE run_id = ?1 AND abs = ?2", drop.run_id, path));
  return {};
}

Status apply_op(sql::Connection& db, op::ClearCheckpoints& clear) {
  auto txn = sql::Transaction::begin(db);
  if (!txn) return std::unexpected(std::move(txn.error()));
  // Read inside the transaction and written back with one field changed. If the run cannot be
  // read, its checkpoints are deleted all the same.
  if (auto run_row = load_run(db, clear.run_id)) {
    run_row->summary.resumed_into = clear.into;
    TRY(run(db, "UPDATE agent_runs SET summary = ?2 WHERE id = ?1", clear.run_id,
            json(run_row->summary)));
  }
  TRY(run(db, "DELETE FROM agent_checkpoints WHERE run_id = ?1", clear.run_id));
  return txn->commit();
}

} // namespace

void warn_once(std::string_view error) {
  // The exchange sets the flag and returns its old value in one step, so of several threads
  // failing together just one prints.
  if (WARNED.exchange(true)) return;
  std::fputs(
      fmt::format("[corvanthis] saving agent runs failed (runs will not survive a restart): {}\n",
                  error)
          .c_str(),
      stderr);
}

std::string now() {
  return store::rfc3339_offset(std::chrono::system_clock::now());
}

std::string json(const types::AgentSessionSummary& summary) {
  return types::write(summary);
}

// `op` is taken by value so that the overloads can move out of it. A new alternative in the
// variant does not compile until it has its own apply_op.
std::expected<void, std::string> apply(sql::Connection& db, Op op) {
  return std::visit([&](auto& variant) { return apply_op(db, variant); }, op);
}

// Both callbacks look the state up on each call, so the persister can be made before the state is
// registered. Until then writes are dropped and reported as successful.
Persister persister(const state::StateRegistry& registry) {
  auto write = [&registry](Op op) -> std::expected<void, std::string> {
    auto* app = registry.try_get<state::AppState>();
    // Sessions exist only after start-up registered the state.
    if (app == nullptr || !app->db) return {};
    auto db = app->db->lock();
    auto done = apply(db.conn(), std::move(op));
    if (!done) warn_once(done.error());
    return done;
  };
  auto read = [&registry](std::string_view run_id, std::int64_t from, std::int64_t before,
                          std::size_t limit) {
    auto* app = registry.try_get<state::AppState>();
    // An empty page whose next is `from` tells the reader that no row was found and its position
    // has not moved.
    if (app == nullptr || !app->db) return EventPage{.records = {}, .next = from};
    auto db = app->db->lock();
    return events_page(db.conn(), run_id, from, before, limit);
  };
  return Persister(std::move(write), std::move(read));
}

// The number is read first and used later, so the caller's lock must cover both: two interleaved
// appends would get the same seq. `summary` is updated in place, and a following call continues
// from its new stage.
std::expected<void, std::string> push_event(sql::Connection& db, const std::string& run_id,
                                            types::AgentSessionSummary& summary,
                                            types::AgentEvent event) {
  const std::string at = now();
  std::expected<std::int64_t, std::string> seq;
  {
    // MAX over no rows is NULL, so a run without events starts at 0; with a highest seq of 4 the
    // next is 5. The query returns one row in either case, which is why the step result is checked
    // for errors alone.
    auto stmt = db.cached("SELECT COALESCE(MAX(seq) + 1, 0) FROM agent_events WHERE run_id = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    TRY(stmt->bind(1, run_id));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    seq = stmt->int64(0);
    if (!seq) return std::unexpected(std::move(seq.error()));
  }
  const types::AgentEventRecord record{.at = at, .event = event};
  if (auto next =
          meter::MeterState::next_stage(summary.stage, record, summary.state, summary.harness)) {
    summary.stage = std::move(*next);
  } else {
    meter::MeterState meter;
    // The new event is not stored yet, so the replay covers the old log and the record is pushed
    // after it.
    each_event(db, run_id, [&](const types::AgentEventRecord& stored) { meter.push(stored); });
    meter.push(record);
    summary.stage = meter::MeterState::stage(meter.evidence(), summary.state, summary.harness);
  }
  return apply(
      db,
      op::Event{
          .run_id = run_id, .seq = *seq, .at = at, .event = std::move(event), .summary = summary});
}

void mark_interrupted(sql::Connection& db) {
  auto fail = [](std::string error) { warn_once(error); };
  // The ids are collected before anything is written, so the query is finished when the states it
  // filters on begin to change.
  std::vector<std::string> ids;
  {
    auto stmt = db.prepare(
        "SELECT id FROM agent_runs WHERE state NOT IN ('done','failed','stopped','interrupted')");
    if (!stmt) return fail(stmt.error());
    while (true) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      if (auto id = stmt->text(0)) ids.push_back(std::move(*id));
    }
  }
  for (const auto& id : ids) {
    auto loaded = load_run(db, id);
    if (!loaded) continue;
    // Set before the first push, so the note already writes the final state to the row. With this
    // state next_stage can answer for each known stage, and the log need not be replayed.
    loaded->summary.state = "interrupted";
    if (auto done = push_event(
            db, id, loaded->summary,
            types::AgentEvent::Note{.text = "Corvanthis closed while this run was in progress."});
        !done)
      return fail(done.error());
    if (auto done =
            push_event(db, id, loaded->summary, types::AgentEvent::Status{.state = "interrupted"});
        !done)
      return fail(done.error());
  }
}

} // namespace runs
