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
    auto checkpoints = (*session)->checkpoints();
    return RunView{.config = (*session)->config(),
                   .session = (*session)->snapshot(),
                   .checkpoints = std::move(checkpoints)};
  }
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
  std::optional<runs::LoadedRun> loaded;
  {
    auto db = app.db->lock();
    loaded = runs::load_run(db.conn(), id);
  }
  if (!loaded) return std::unexpected(no_session(id));
  RunOutline out{.config = std::move(loaded->config),
                 .view = {.summary = std::move(loaded->summary)}};
  runs::meter::MeterState meter;
  runs::ChangedFiles changed;
  auto read = read_events(app, id, 0, [&](std::size_t, types::AgentEventRecord record) {
    meter.push(record);
    changed.push(record);
    if (see) see(std::move(record));
    return true;
  });
  // A run deleted during the pass keeps what was read of it.
  out.length = read ? read->length : 0;
  auto& view = out.view;
  view.meter =
      runs::meter::MeterState::meter(meter.evidence(), view.summary.state, view.summary.harness);
  view.summary.stage = view.meter.stage;
  view.changed_files = changed.take();
  return out;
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
                                     const EachEvent& each) {
  constexpr std::size_t kPage = 256;
  if (auto session = app.agents->get(id)) return (*session)->read_events(from, each);
  EventTail tail;
  {
    auto db = app.db->lock();
    auto loaded = runs::load_run(db.conn(), id);
    if (!loaded) return std::nullopt;
    tail.state = std::move(loaded->summary.state);
  }
  std::size_t index = from;
  while (true) {
    std::vector<types::AgentEventRecord> page;
    {
      auto db = app.db->lock();
      page = runs::load_events_page(db.conn(), id, static_cast<std::int64_t>(index),
                                    std::numeric_limits<std::int64_t>::max(), kPage);
    }
    if (page.empty()) break;
    for (auto& record : page) {
      if (!each(index, std::move(record))) {
        tail.length = index;
        return tail;
      }
      ++index;
    }
  }
  tail.length = index;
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
  auto stored = runs::summaries(rows, live);
  all.insert(all.end(), std::make_move_iterator(stored.begin()),
             std::make_move_iterator(stored.end()));
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.started_at > b.started_at; });
  return all;
}

} // namespace agent
