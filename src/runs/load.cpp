/*
 * Reads stored runs back from the database: config and summary, events, checkpoints and the run
 * list. Forward event reads go through `each_row`, which parses a row at a time and passes over
 * those it cannot read, while `last_event_where` pages backwards from the newest. `get` joins
 * these parts into a full session view and works out the stage and changed files from the events.
 * Reading is lenient throughout: a database error shows up as an empty or shorter result, not as
 * an error.
 */
#include "runs/load.h"

#include <algorithm>
#include <functional>
#include <limits>

#include "runs/meter.h"
#include "types/record.h"

namespace runs {

namespace sql = store::sqlite;

// A missing row, a failed query and unparsable JSON all give the same empty result, so callers
// cannot tell them apart.
std::optional<LoadedRun> load_run(sql::Connection& db, std::string_view id) {
  auto stmt = db.cached("SELECT config, summary FROM agent_runs WHERE id = ?1");
  if (!stmt || !stmt->bind(1, id)) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto config_text = stmt->text(0);
  auto summary_text = stmt->text(1);
  if (!config_text || !summary_text) return std::nullopt;
  auto config = types::read_text<types::AgentConfig>(*config_text);
  auto summary = types::read_text<types::AgentSessionSummary>(*summary_text);
  if (!config || !summary) return std::nullopt;
  return LoadedRun{.config = std::move(*config), .summary = std::move(*summary)};
}

namespace {

// Serves as both the open upper bound and the row limit in full reads.
constexpr auto kAll = std::numeric_limits<std::int64_t>::max();

// The readable records with seq in [from, before), at most `limit` rows, in
// seq order, one row at a time; the seq after the last row read, readable or
// not (`from` when there was none).
std::int64_t each_row(sql::Connection& db, std::string_view id, std::int64_t from,
                      std::int64_t before, std::size_t limit,
                      const std::function<void(std::int64_t, types::AgentEventRecord)>& see) {
  std::int64_t next = from;
  auto stmt = db.cached("SELECT seq, at, event FROM agent_events WHERE run_id = ?1 AND seq >= ?2 "
                        "AND seq < ?3 ORDER BY seq LIMIT ?4");
  if (!stmt || !stmt->bind_all(id, from, before, static_cast<std::int64_t>(limit))) return next;
  while (true) {
    auto row = stmt->step();
    // The end of the rows and a failed step both stop the loop, keeping what was already passed
    // on.
    if (!row || !*row) break;
    auto seq = stmt->int64(0);
    if (!seq) break;
    // Moves on before the row is parsed, so that a page never gets stuck on an unreadable row.
    // From 10 with limit 3 and rows 10, 11, 12, a broken 11 gives two records and a next of 13.
    next = *seq + 1;
    auto at = stmt->text(1);
    auto text = stmt->text(2);
    if (!at || !text) continue;
    auto event = types::read_text<types::AgentEvent>(*text);
    if (!event) continue;
    see(*seq, {.at = std::move(*at), .event = std::move(*event)});
  }
  return next;
}

} // namespace

std::vector<types::AgentEventRecord> load_events(sql::Connection& db, std::string_view id) {
  // Starts from the lowest integer, not 0, so a negative seq would be included too.
  return load_events_page(db, id, std::numeric_limits<std::int64_t>::min(), kAll, kAll);
}

// Hands over records without collecting them, so a long log need not fit in memory. `see` runs
// while the statement is still being stepped.
void each_event(sql::Connection& db, std::string_view id,
                const std::function<void(types::AgentEventRecord)>& see) {
  each_row(db, id, std::numeric_limits<std::int64_t>::min(), kAll, kAll,
           [&](std::int64_t, types::AgentEventRecord record) { see(std::move(record)); });
}

std::vector<types::AgentEventRecord> load_events_page(sql::Connection& db, std::string_view id,
                                                      std::int64_t from, std::int64_t before,
                                                      std::size_t limit) {
  std::vector<types::AgentEventRecord> events;
  each_row(db, id, from, before, limit, [&](std::int64_t, types::AgentEventRecord record) {
    events.push_back(std::move(record));
  });
  return events;
}

// Pass `next` as the following `from`. A page can have no records and still have moved on, when
// its rows were unreadable, so judge the end by `next` and not by an empty page.
EventPage events_page(sql::Connection& db, std::string_view id, std::int64_t from,
                      std::int64_t before, std::size_t limit) {
  EventPage page;
  page.next =
      each_row(db, id, from, before, limit, [&](std::int64_t seq, types::AgentEventRecord record) {
        page.records.push_back({.seq = seq, .record = std::move(record)});
      });
  return page;
}

// Searches from the newest event back and stops at the first match, so a recent event is found
// without reading the whole log.
std::optional<types::AgentEventRecord>
last_event_where(sql::Connection& db, std::string_view id,
                 const std::function<bool(const types::AgentEventRecord&)>& wanted) {
  constexpr std::int64_t kPage = 16;
  auto stmt = db.cached("SELECT seq, at, event FROM agent_events WHERE run_id = ?1 AND seq < ?2 "
                        "ORDER BY seq DESC LIMIT ?3");
  if (!stmt) return std::nullopt;
  for (std::int64_t before = kAll;;) {
    // The same statement serves each page and must be reset before new values can be bound.
    stmt->reset();
    if (!stmt->bind_all(id, before, kPage)) return std::nullopt;
    std::int64_t rows = 0;
    while (true) {
      auto row = stmt->step();
      if (!row || !*row) break;
      ++rows;
      auto seq = stmt->int64(0);
      auto at = stmt->text(1);
      auto text = stmt->text(2);
      if (!seq) return std::nullopt;
      // Set before parsing, so the next page starts below this row even if it is unreadable.
      before = *seq;
      if (!at || !text) continue;
      auto event = types::read_text<types::AgentEvent>(*text);
      if (!event) continue;
      types::AgentEventRecord record{.at = std::move(*at), .event = std::move(*event)};
      if (wanted(record)) return record;
    }
    // A short page means that nothing older is left. With seq 0 to 39 the pages are 39 to 24, 23
    // to 8 and 7 to 0; the last has 8 rows and ends the search.
    if (rows < kPage) return std::nullopt;
  }
}

std::vector<types::Checkpoint> load_checkpoints(sql::Connection& db, std::string_view id) {
  std::vector<types::Checkpoint> checkpoints;
  auto stmt = db.cached("SELECT rel, abs, original, existed, too_large, created_dirs FROM "
                        "agent_checkpoints WHERE run_id = ?1 ORDER BY rowid");
  if (!stmt || !stmt->bind(1, id)) return checkpoints;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    auto rel = stmt->text(0);
    auto abs = stmt->text(1);
    auto original = stmt->optional_blob(2);
    auto existed = stmt->int64(3);
    auto too_large = stmt->int64(4);
    auto dirs_text = stmt->text(5);
    if (!rel || !abs || !original || !existed || !too_large || !dirs_text) continue;
    types::Checkpoint checkpoint{.rel = std::move(*rel), .abs = std::move(*abs)};
    // `original` is filled in only for a file that existed. A NULL content then becomes empty
    // bytes, which look the same as an empty file.
    if (*existed != 0) checkpoint.original = original->value_or(std::vector<std::byte>{});
    checkpoint.too_large = *too_large != 0;
    std::vector<std::string> dirs;
    // A directory list that does not parse leaves `created_dirs` empty but keeps the checkpoint.
    // Reading into `dirs` first keeps a half-read list out of it.
    if (auto parsed = types::parse_strict(*dirs_text);
        parsed && types::record::read_value(*parsed, dirs))
      checkpoint.created_dirs.assign(dirs.begin(), dirs.end());
    checkpoints.push_back(std::move(checkpoint));
  }
  return checkpoints;
}

// Returns the summaries as raw text; `summaries` parses them without needing the connection.
std::vector<ListRow> list_rows(sql::Connection& db) {
  std::vector<ListRow> rows;
  auto stmt = db.cached("SELECT id, summary FROM agent_runs");
  if (!stmt) return rows;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    auto id = stmt->text(0);
    auto text = stmt->text(1);
    if (id && text) rows.push_back({.id = std::move(*id), .summary = std::move(*text)});
  }
  return rows;
}

std::vector<types::AgentSessionSummary>
summaries(const std::vector<ListRow>& rows, const std::unordered_set<std::string>& leave_out) {
  std::vector<types::AgentSessionSummary> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    // Left out by id before parsing, so skipped rows cost no JSON work.
    if (leave_out.contains(row.id)) continue;
    if (auto summary = types::read_text<types::AgentSessionSummary>(row.summary))
      out.push_back(std::move(*summary));
  }
  // Newest first; runs with equal start times keep their row order.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.started_at > b.started_at; });
  return out;
}

std::vector<types::AgentSessionSummary> list(sql::Connection& db,
                                             const std::unordered_set<std::string>& leave_out) {
  return summaries(list_rows(db), leave_out);
}

std::optional<types::AgentSession> get(sql::Connection& db, std::string_view id) {
  auto loaded = load_run(db, id);
  if (!loaded) return std::nullopt;
  types::AgentSession view{.summary = std::move(loaded->summary), .events = load_events(db, id)};
  // Needs the events and the summary already in `view`. The stage it works out then replaces the
  // stored one.
  view.meter = meter::meter(view.events, view.summary.state, view.summary.harness);
  view.summary.stage = view.meter.stage;
  view.changed_files = changed_files(view.events);
  return view;
}

// A state not listed here, including an unknown one, counts as not final.
bool is_final(std::string_view state) {
  return state == "done" || state == "failed" || state == "stopped" || state == "interrupted";
}

void ChangedFiles::push(const types::AgentEventRecord& record) {
  if (const auto* changed = std::get_if<types::AgentEvent::FileChanged>(&record.event)) {
    // A linear search keeps the paths in the order of their first change.
    if (std::find(paths_.begin(), paths_.end(), changed->path) == paths_.end())
      paths_.push_back(changed->path);
  } else if (const auto* note = std::get_if<types::AgentEvent::Note>(&record.event)) {
    // An undo note empties the list, and later changes fill it again: a, b, undo, b leaves only b.
    // It depends on this exact wording at the start of the note.
    if (note->text.starts_with("Undo: restored")) paths_.clear();
  }
}

// Order matters, since an undo note only clears the changes before it.
std::vector<std::string> changed_files(std::span<const types::AgentEventRecord> events) {
  ChangedFiles paths;
  for (const auto& record : events)
    paths.push(record);
  return paths.take();
}

} // namespace runs
