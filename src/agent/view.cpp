#include "agent/view.h"

#include <algorithm>
#include <unordered_set>

#include "agent/registry.h"
#include "core/state.h"
#include "runs/load.h"
#include "store/db.h"

namespace agent {

std::optional<types::AgentSession> get_session(state::AppState& app, std::string_view id) {
  if (auto session = app.agents->get(id)) return (*session)->snapshot();
  auto db = app.db->lock();
  return runs::get(db.conn(), id);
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

std::optional<EventTail> events_from(state::AppState& app, std::string_view id, std::size_t from) {
  if (auto session = app.agents->get(id)) {
    return (*session)->events_from(from);
  }
  auto db = app.db->lock();
  auto stored = runs::get(db.conn(), id);
  if (!stored) return std::nullopt;
  EventTail tail{.state = stored->summary.state, .events = {}, .length = stored->events.size()};
  if (from < stored->events.size())
    tail.events.assign(
        std::make_move_iterator(stored->events.begin() + static_cast<std::ptrdiff_t>(from)),
        std::make_move_iterator(stored->events.end()));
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
