/*
 * Answers questions about one run or all of them from two sources: the live sessions in
 * `app.agents` and the rows in the database. Lookups by id ask the registry first and take the
 * database lock only when it has no session. `read_events` is the shared log reader: `events_from`
 * collects its records, and `StoredOutline` folds them into a meter and a list of changed files. A
 * `StoredOutline` is used in the order open, read until the result is no longer More, then finish,
 * which consumes it.
 */
#include "agent/view.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "agent/registry.h"
#include "core/state.h"
#include "runs/load.h"
#include "runs/meter.h"
#include "store/db.h"

namespace agent {

std::optional<types::AgentSession> get_session(state::AppState& app, std::string_view id) {
  if (auto session = app.agents->get(id)) return (*session)->snapshot();
  auto db = app.db->lock();
  return runs::get(db.conn(), id);
}

std::optional<types::AgentSessionSummary> get_summary(state::AppState& app, std::string_view id) {
  if (auto session = app.agents->get(id)) return (*session)->summary();
  auto db = app.db->lock();
  auto loaded = runs::load_run(db.conn(), id);
  if (!loaded) return std::nullopt;
  return std::move(loaded->summary);
}

std::expected<RunView, std::string> run_view(state::AppState& app, std::string_view id) {
  if (auto session = app.agents->get(id)) {
    // Read before the snapshot: the session may move on between these calls, so the snapshot is at
    // least as recent as the checkpoints.
    auto checkpoints = (*session)->checkpoints();
    return RunView{.config = (*session)->config(),
                   .session = (*session)->snapshot(),
                   .checkpoints = std::move(checkpoints)};
  }
  // One lock covers all three reads, so the configuration, session and checkpoints describe the
  // same stored state.
  auto db = app.db->lock();
  auto loaded = runs::load_run(db.conn(), id);
  if (!loaded) return std::unexpected(no_session(id));
  auto session = runs::get(db.conn(), id);
  if (!session) return std::unexpected(no_session(id));
  return RunView{.config = std::move(loaded->config),
                 .session = std::move(*session),
                 .checkpoints = runs::load_checkpoints(db.conn(), id)};
}

std::expected<types::AgentConfig, std::string> run_config(state::AppState& app,
                                                          std::string_view id) {
  if (auto session = app.agents->get(id)) return (*session)->config();
  auto db = app.db->lock();
  auto loaded = runs::load_run(db.conn(), id);
  if (!loaded) return std::unexpected(no_session(id));
  return std::move(loaded->config);
}

std::vector<types::Checkpoint> run_checkpoints(state::AppState& app, std::string_view id) {
  if (auto session = app.agents->get(id)) return (*session)->checkpoints();
  auto db = app.db->lock();
  return runs::load_checkpoints(db.conn(), id);
}

std::expected<RunOutline, std::string> run_outline(state::AppState& app, std::string_view id,
                                                   const SeeEvent& see) {
  if (auto session = app.agents->get(id)) {
    auto [view, length] = see ? (*session)->outline(see) : (*session)->outline();
    return RunOutline{.config = (*session)->config(), .view = std::move(view), .length = length};
  }
  auto stored = StoredOutline::open(app, id);
  if (!stored) return std::unexpected(no_session(id));
  // A run deleted during the pass keeps what was read of it.
  stored->read(app, std::numeric_limits<std::size_t>::max(), see);
  return std::move(*stored).finish();
}

// Resets nothing but needs nothing either: the length starts at 0, so the first `read` begins at
// index 0 with an empty meter and change list.
std::optional<StoredOutline> StoredOutline::open(state::AppState& app, std::string_view id) {
  std::optional<runs::LoadedRun> loaded;
  {
    auto db = app.db->lock();
    loaded = runs::load_run(db.conn(), id);
  }
  if (!loaded) return std::nullopt;
  StoredOutline outline;
  outline.id_ = std::string(id);
  outline.out_ = {.config = std::move(loaded->config),
                  .view = {.summary = std::move(loaded->summary)}};
  return outline;
}

StoredOutline::Read StoredOutline::read(state::AppState& app, std::size_t limit,
                                        const SeeEvent& see) {
  // Each call resumes at the index where the last one ended. With 5 records and a limit of 2, the
  // calls take 0-1, 2-3 and 4, and return More, More and Done. The limit must be at least 1 for
  // the read to advance.
  const std::size_t from = out_.length;
  bool more = false;
  auto read = read_events(app, id_, from, [&](std::size_t at, types::AgentEventRecord record) {
    if (at - from >= limit) {
      more = true;
      return false;
    }
    meter_.push(record);
    changed_.push(record);
    // Comes last because it gives the record away; the meter and the change list must see it
    // first.
    if (see) see(std::move(record));
    return true;
  });
  // The length stays as it was, so `finish` still works on what earlier calls gathered.
  if (!read) return Read::Gone;
  out_.length = read->length;
  return more ? Read::More : Read::Done;
}

RunOutline StoredOutline::finish() && {
  auto& view = out_.view;
  view.meter =
      runs::meter::MeterState::meter(meter_.evidence(), view.summary.state, view.summary.harness);
  // Replaces the stored stage with the one the meter derives from the events read, so it must
  // follow the meter's assignment.
  view.summary.stage = view.meter.stage;
  view.changed_files = changed_.take();
  return std::move(out_);
}

std::optional<EventTail> events_from(state::AppState& app, std::string_view id, std::size_t from) {
  std::vector<types::AgentEventRecord> events;
  auto tail = read_events(app, id, from, [&](std::size_t, types::AgentEventRecord record) {
    events.push_back(std::move(record));
    return true;
  });
  if (tail) tail->events = std::move(events);
  return tail;
}

std::optional<EventTail> read_events(state::AppState& app, std::string_view id, std::size_t from,
                                     const EachEvent& each, std::size_t page) {
  if (auto session = app.agents->get(id)) return (*session)->read_events(from, each, page);
  EventTail tail;
  {
    // The lock is taken here and again for each page, and is free while `each` runs. The state is
    // read first, so it can be older than the last events delivered.
    auto db = app.db->lock();
    auto loaded = runs::load_run(db.conn(), id);
    if (!loaded) return std::nullopt;
    tail.state = std::move(loaded->summary.state);
  }
  auto index = static_cast<std::int64_t>(from);
  while (true) {
    runs::EventPage read;
    {
      auto db = app.db->lock();
      read = runs::events_page(db.conn(), id, index, std::numeric_limits<std::int64_t>::max(),
                               std::max<std::size_t>(page, 1));
    }
    // A page that does not move past `index` ends the read. If that is the first page, the length
    // returned is `from` itself.
    if (read.next <= index) break;
    for (auto& [seq, record] : read.records)
      if (!each(static_cast<std::size_t>(seq), std::move(record))) {
        // The refused record is not counted, so a later read from this length starts with it
        // again.
        tail.length = static_cast<std::size_t>(seq);
        return tail;
      }
    index = read.next;
  }
  tail.length = static_cast<std::size_t>(index);
  return tail;
}

std::vector<types::AgentSessionSummary> list_all(state::AppState& app) {
  auto all = app.agents->list();
  std::unordered_set<std::string> live;
  for (const auto& summary : all)
    live.insert(summary.id);
  std::vector<runs::ListRow> rows;
  {
    auto db = app.db->lock();
    rows = runs::list_rows(db.conn());
  }
  // Runs after the lock is released. The live ids are passed along so that a run in both places is
  // listed from its session.
  auto stored = runs::summaries(rows, live);
  all.insert(all.end(), std::make_move_iterator(stored.begin()),
             std::make_move_iterator(stored.end()));
  // Stable, so runs with equal start times keep live ones ahead of stored ones.
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.started_at > b.started_at; });
  return all;
}

} // namespace agent
