/*
 * Turns a ship request into a plan and, once the user has seen that plan, carries it out. Both
 * entry points first swap the request's project path for the folder the run works in, so the
 * hashes they compare describe the same place. Execution checks for working agents and a changed
 * plan, then takes the repository's lock, derives again and runs the steps of that fresh plan, not
 * of the one passed in.
 */
#include "ship/commands/execute_in.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include "agent/registry.h"
#include "core/state.h"
#include "ship/derive.h"
#include "ship/inspect.h"
#include "ship/store.h"
#include "store/db.h"
#include "threads/thread.h"

namespace ship {
namespace {

// One execution at a time per repository: the lock of a canonical root,
// alive while anyone holds or waits for it.
std::shared_ptr<std::mutex> root_lock(const std::string& root) {
  static std::mutex guard;
  static std::unordered_map<std::string, std::weak_ptr<std::mutex>> locks;
  std::lock_guard hold(guard);
  // Forgets roots that nobody holds any more, so the table does not keep growing. The guard covers
  // lookup and creation, so two callers cannot make two mutexes for one root.
  std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = locks[root];
  auto held = slot.lock();
  if (!held) slot = held = std::make_shared<std::mutex>();
  return held;
}

} // namespace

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
      const std::string state = (*session)->summary().state;
      if (state == "running" || state == "waiting_approval")
        return std::unexpected(
            std::string("That agent run is still working. Wait for it to finish, then ship."));
    }
  }
  // Also runs without a run id, where the session check above is skipped; arena ids skip both.
  if (!arena && threads::busy_in(*app.agents, req.project_path))
    return std::unexpected(
        std::string("An agent is still working in this folder. Wait for it to finish, then ship."));

  // The first comparison catches a plan paired with another hash, the second a plan whose contents
  // no longer give the hash it carries.
  if (plan.hash != shown_hash || core::plan_hash(plan) != shown_hash)
    return std::unexpected(
        std::string("This plan was changed after you looked at it. Open SHIP again to review it."));

  // Held from the fresh derivation to the last step, so that a waiting
  // execution derives again from what this one left.
  auto root = core::repo_root(tools.git, req.project_path);
  if (!root) return std::unexpected(std::move(root.error()));
  // Declared before the lock guard so that it outlives the unlock: the table's weak reference
  // would not keep the mutex alive.
  const auto mutex = root_lock(root->native());
  std::lock_guard serial(*mutex);

  auto fresh = core::derive(tools, *app.db, req);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  if (fresh->hash != shown_hash)
    return std::unexpected(std::string(
        "The repository changed since you looked at the plan (HEAD, the files or their contents, "
        "the branch, or the remote). Open SHIP again to review it."));

  return core::execute(tools, *app.db, *fresh, core::run_key(req), req.via);
}

} // namespace ship
