#include "ship/commands/execute_in.h"

#include "agent/registry.h"
#include "core/state.h"
#include "ship/derive.h"
#include "ship/store.h"
#include "store/db.h"
#include "threads/thread.h"

namespace ship {

std::expected<core::Plan, std::string> plan_in(state::AppState& app, const core::Tools& tools,
                                               core::Req req) {
  auto folder = threads::effective_path(app, req.run_id, req.project_path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  req.project_path = std::move(*folder);
  return core::derive(tools, *app.db, req);
}

std::expected<core::Outcome, std::string> execute_in(state::AppState& app, const core::Tools& tools,
                                                     core::Req req, core::Plan plan,
                                                     const std::string& shown_hash) {
  auto folder = threads::effective_path(app, req.run_id, req.project_path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  req.project_path = std::move(*folder);

  const bool arena = req.run_id && req.run_id->starts_with("arena:");
  if (req.run_id && !arena) {
    if (auto session = app.agents->get(*req.run_id)) {
      const auto& state = (*session)->snapshot().summary.state;
      if (state == "running" || state == "waiting_approval")
        return std::unexpected(
            std::string("That agent run is still working. Wait for it to finish, then ship."));
    }
  }
  if (!arena && threads::busy_in(*app.agents, req.project_path))
    return std::unexpected(
        std::string("An agent is still working in this folder. Wait for it to finish, then ship."));

  if (plan.hash != shown_hash || core::plan_hash(plan) != shown_hash)
    return std::unexpected(
        std::string("This plan was changed after you looked at it. Open SHIP again to review it."));

  auto fresh = core::derive(tools, *app.db, req);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  if (fresh->hash != shown_hash)
    return std::unexpected(std::string(
        "The repository changed since you looked at the plan (HEAD, the files or their contents, "
        "the branch, or the remote). Open SHIP again to review it."));

  return core::execute(tools, *app.db, *fresh, core::run_key(req), req.via);
}

} // namespace ship
