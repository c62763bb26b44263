// The run store's read side: one run's configuration and summary, its event
// log, its checkpoints, the list of stored runs and the assembled view of a
// stored run. Nothing here reports a failure: a run that cannot be read is
// absent and an unreadable row is left out. Callers hold the database lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "store/sqlite.h"
#include "types/agent_session.h"

namespace runs {

struct LoadedRun {
  types::AgentConfig config;
  types::AgentSessionSummary summary;
};

std::optional<LoadedRun> load_run(store::sqlite::Connection& db, std::string_view id);
// In seq order.
std::vector<types::AgentEventRecord> load_events(store::sqlite::Connection& db,
                                                 std::string_view id);
// `load_events` one record at a time, without holding the log.
void each_event(store::sqlite::Connection& db, std::string_view id,
                const std::function<void(types::AgentEventRecord)>& see);
// The newest record that `wanted` accepts, read back from the end a few rows
// at a time; an unreadable row is passed over.
std::optional<types::AgentEventRecord>
last_event_where(store::sqlite::Connection& db, std::string_view id,
                 const std::function<bool(const types::AgentEventRecord&)>& wanted);
// Those with seq in [from, before), at most `limit`, in seq order; an
// unreadable row is left out.
std::vector<types::AgentEventRecord> load_events_page(store::sqlite::Connection& db,
                                                      std::string_view id, std::int64_t from,
                                                      std::int64_t before, std::size_t limit);
// One page of a run's log read from seq `from` on: its readable records with
// their seq, and the seq after its last row, readable or not (`from` when
// the page had no row), where the next page begins.
struct EventPage {
  struct Entry {
    std::int64_t seq = 0;
    types::AgentEventRecord record;
  };
  std::vector<Entry> records;
  std::int64_t next = 0;
};
// `load_events_page` with each record's seq and where the next page begins.
EventPage events_page(store::sqlite::Connection& db, std::string_view id, std::int64_t from,
                      std::int64_t before, std::size_t limit);
// In the order they were taken.
std::vector<types::Checkpoint> load_checkpoints(store::sqlite::Connection& db, std::string_view id);
// Stored summaries except those of `leave_out`, newest `started_at` first.
std::vector<types::AgentSessionSummary> list(store::sqlite::Connection& db,
                                             const std::unordered_set<std::string>& leave_out);

// `list` in two halves, so that the decoding can run after the lock is
// released: the rows (id and summary text) in the database's order, then
// their summaries.
struct ListRow {
  std::string id;
  std::string summary;
};
std::vector<ListRow> list_rows(store::sqlite::Connection& db);
std::vector<types::AgentSessionSummary> summaries(const std::vector<ListRow>& rows,
                                                  const std::unordered_set<std::string>& leave_out);
// The stored run's view; its stage is recomputed from the events.
std::optional<types::AgentSession> get(store::sqlite::Connection& db, std::string_view id);

// "done", "failed", "stopped" or "interrupted".
bool is_final(std::string_view state);

// The changed paths in first-change order; an undo note empties the list.
std::vector<std::string> changed_files(std::span<const types::AgentEventRecord> events);
// `changed_files` one record at a time.
class ChangedFiles {
public:
  void push(const types::AgentEventRecord& record);
  const std::vector<std::string>& paths() const { return paths_; }
  std::vector<std::string> take() { return std::move(paths_); }

private:
  std::vector<std::string> paths_;
};

} // namespace runs
