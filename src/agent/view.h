// A run as every feature sees it, whether it is live (its session wins) or
// only stored. The stored reads hold the database lock for their whole read;
// no function here holds it together with a session's lock.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runs/load.h"
#include "runs/meter.h"
#include "types/agent_session.h"

namespace state {
struct AppState;
}

namespace agent {

struct RunView {
  types::AgentConfig config;
  types::AgentSession session;
  std::vector<types::Checkpoint> checkpoints; // in the order taken
};

// Nothing when neither a session nor the store has the run.
std::optional<types::AgentSession> get_session(state::AppState& app, std::string_view id);
// The run's summary alone, without reading its events (a stored run's stage
// as stored).
std::optional<types::AgentSessionSummary> get_summary(state::AppState& app, std::string_view id);
// "No agent session with id {}." when the run is unknown.
std::expected<RunView, std::string> run_view(state::AppState& app, std::string_view id);
// The run's configuration alone; "No agent session with id {}." when the
// run is unknown.
std::expected<types::AgentConfig, std::string> run_config(state::AppState& app,
                                                          std::string_view id);
// The run's checkpoints in the order taken; none when the run is unknown.
std::vector<types::Checkpoint> run_checkpoints(state::AppState& app, std::string_view id);
// The run's state and its event records from index `from` on (the live
// session's, else the stored run's), or nothing when the run is unknown.
struct EventTail {
  std::string state;
  std::vector<types::AgentEventRecord> events;
  std::size_t length = 0; // records in the whole log
};
std::optional<EventTail> events_from(state::AppState& app, std::string_view id, std::size_t from);
// One record of a run's log with its index; false leaves it unread and ends
// the read.
using EachEvent = std::function<bool(std::size_t index, types::AgentEventRecord record)>;
// Records an event reader takes at a time unless told otherwise.
inline constexpr std::size_t kEventPage = 256;
// The run's event reader: the live session's (`Session::read_events`), else
// the stored run's `page` records at a time. A record's index is its seq, so
// a row the store cannot read leaves its index out. Nothing when the run is
// unknown; else the state and the index where the read ended (past the last
// record when it read to the end), with no events.
std::optional<EventTail> read_events(state::AppState& app, std::string_view id, std::size_t from,
                                     const EachEvent& each, std::size_t page = kEventPage);
// One record of a run's log, seen in order (the callee may keep it).
using SeeEvent = std::function<void(types::AgentEventRecord record)>;
// A run without its log: the configuration, the view with its summary,
// changed files and meter but no events, and how many records the log had.
struct RunOutline {
  types::AgentConfig config;
  types::AgentSession view;
  std::size_t length = 0;
};
// A live run's outline is its session's; a stored run's is gathered in one
// pass of `read_events` (its stage recomputed, as `agent_get` shows it).
// `see`, when given, sees every record that outline counts, in order.
// "No agent session with id {}." when the run is unknown.
std::expected<RunOutline, std::string> run_outline(state::AppState& app, std::string_view id,
                                                   const SeeEvent& see = {});
// A stored run's outline gathered a batch of records at a time: the pass of
// `run_outline`, for a caller that reads it in turns.
class StoredOutline {
public:
  // Nothing when the store does not have the run.
  static std::optional<StoredOutline> open(state::AppState& app, std::string_view id);
  enum class Read { More, Done, Gone };
  // Reads on, at most `limit` records (`see`, when given, sees each): More
  // while the log goes on, Gone when the run is no longer stored.
  Read read(state::AppState& app, std::size_t limit, const SeeEvent& see = {});
  // The outline of what was read (its stage recomputed).
  RunOutline finish() &&;

private:
  std::string id_;
  RunOutline out_;
  runs::meter::MeterState meter_;
  runs::ChangedFiles changed_;
};
// Live and stored runs, each once, newest first.
std::vector<types::AgentSessionSummary> list_all(state::AppState& app);

} // namespace agent
