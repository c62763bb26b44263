/*
 * Deletes ended runs together with what belongs to them: the working copy, the database rows, the
 * registry session and the screenshots. `delete_run` does the work in a fixed order, with the
 * checks that can refuse ahead of the first removal. `delete_in` wraps it for one run and also
 * stops previews and closes terminals, while `clear_finished` applies it to many runs and collects
 * the refusals. The database lock is taken in short scopes, because the helpers lock for
 * themselves.
 */
#include "runs/deletion/deletion.h"

#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "agent/paths.h"
#include "agent/registry.h"
#include "core/state.h"
#include "preview/shot/shot.h"
#include "preview/state.h"
#include "proc/temp.h"
#include "runs/load.h"
#include "ship/core.h"
#include "store/db.h"
#include "terminal/state.h"
#include "threads/thread.h"

namespace runs::deletion {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kWorking = "This run is still working. Stop it first.";

// The registry is asked first, as a session held there knows better than the stored row whether it
// is still running. The database answers only for runs the registry does not hold.
std::expected<std::string, std::string> state_of(agent::Registry& registry, store::Db& db,
                                                 std::string_view run_id) {
  if (auto session = registry.get(run_id)) {
    // The session's own flag decides here, so a run that has not finished is refused whatever
    // state its summary shows.
    if (!(*session)->finished.load()) return std::unexpected(std::string(kWorking));
    return (*session)->summary().state;
  }
  auto guard = db.lock();
  auto stmt = guard.conn().cached("SELECT state FROM agent_runs WHERE id = ?1");
  std::optional<std::string> state;
  if (stmt && stmt->bind(1, run_id))
    if (auto row = stmt->step(); row && *row)
      if (auto text = stmt->text(0)) state = std::move(*text);
  if (!state) return std::unexpected(std::string("That run no longer exists."));
  return *state;
}

// The run's screenshot folder to remove afterwards, when it exists and lies
// directly inside the previews folder.
std::expected<std::optional<fs::path>, std::string> screenshots(const fs::path& data_dir,
                                                                std::string_view run_id) {
  const fs::path dir = preview::shot::run_dir(data_dir, run_id);
  std::error_code ec;
  // `symlink_status` looks at the entry itself, so a link whose target is gone still counts as
  // present. It then fails to resolve below and is refused instead of being passed over.
  if (!fs::exists(fs::symlink_status(dir, ec))) return std::nullopt;
  const auto refuse = [] {
    return std::unexpected(std::string(
        "Refusing to remove screenshots: the folder is not inside the previews folder."));
  };
  // Both sides are resolved before they are compared; otherwise a data folder reached through a
  // link would not match the resolved screenshot folder.
  fs::path previews = fs::canonical(data_dir / "previews", ec);
  if (ec) previews = data_dir / "previews";
  const fs::path canonical = fs::canonical(dir, ec);
  // Resolving follows links, so a run folder that is a link to somewhere else shows its real place
  // here. It must be a direct child: "previews/a" passes, while "previews" itself and
  // "previews/a/b" are refused.
  if (ec || canonical == previews || !agent::paths::within(canonical, previews) ||
      canonical.parent_path() != previews)
    return refuse();
  return canonical;
}

// Tells whether another run still uses the same copy. If runs A and B share a path, deleting A
// leaves the folder alone; A's row is then gone, so B no longer counts as sharing and its deletion
// has to deal with the copy.
bool shared_copy(store::Db& db, const threads::Thread& thread) {
  auto guard = db.lock();
  auto stmt = guard.conn().cached(
      "SELECT COUNT(*) FROM threads WHERE path = ?1 AND run_id <> ?2 AND removed_at IS NULL");
  if (!stmt || !stmt->bind_all(thread.path, thread.run_id)) return false;
  auto row = stmt->step();
  if (!row || !*row) return false;
  auto count = stmt->int64(0);
  return count && *count > 0;
}

// The statements run in one transaction, and the commit is reached only after each of them
// succeeded. The run's own row goes last, after the rows that refer to it.
std::expected<void, std::string> delete_rows(store::Db& db, std::string_view run_id) {
  constexpr std::string_view kStatements[] = {
      "DELETE FROM agent_events WHERE run_id = ?1",
      "DELETE FROM agent_checkpoints WHERE run_id = ?1",
      "DELETE FROM ship_records WHERE run_key = ?1",
      "DELETE FROM threads WHERE run_id = ?1",
      "DELETE FROM agent_runs WHERE id = ?1",
  };
  auto guard = db.lock();
  auto txn = store::sqlite::Transaction::begin(guard.conn());
  if (!txn) return std::unexpected(std::move(txn.error()));
  for (std::string_view text : kStatements) {
    auto stmt = guard.conn().cached(text);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto bound = stmt->bind(1, run_id); !bound) return bound;
    if (auto ran = stmt->run(); !ran) return ran;
  }
  return txn->commit();
}

} // namespace

// Gives an object such as {"deleted": 2, "skipped": [{"id": "…", "reason": "…"}]}; "skipped" is an
// empty array when nothing was refused.
types::Json to_json(const ClearResult& result) {
  types::Json skipped = types::Json::array();
  for (const auto& s : result.skipped)
    skipped.push_back(types::Json{{"id", s.id}, {"reason", s.reason}});
  return types::Json{{"deleted", result.deleted}, {"skipped", std::move(skipped)}};
}

std::expected<void, std::string> delete_run(agent::Registry& registry, store::Db& db,
                                            const fs::path& data_dir, std::string_view run_id,
                                            bool remove_copy,
                                            const FolderCallback& before_removing) {
  auto state = state_of(registry, db, run_id);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!runs::is_final(*state)) return std::unexpected(std::string(kWorking));
  // Checked before anything is removed, so a refused screenshot folder leaves the run whole. The
  // removal itself waits until the end.
  auto shots = screenshots(data_dir, run_id);
  if (!shots) return std::unexpected(std::move(shots.error()));

  std::optional<threads::Thread> thread;
  {
    auto guard = db.lock();
    thread = threads::get(guard.conn(), run_id);
  }
  // A copy needs handling only if the run has one, it was not removed before and no other run
  // shares it. In the remaining cases the run goes and the folder is left as it is.
  if (thread && !thread->removed_at && !shared_copy(db, *thread)) {
    if (!remove_copy)
      return std::unexpected(fmt::format("This run still has its own working copy (branch {}). "
                                         "Remove the copy too, or use REMOVE COPY first.",
                                         thread->branch));
    if (threads::busy_in(registry, thread->path))
      return std::unexpected(std::string("A run is still working in this copy. Stop it first."));
    // The callback runs after the checks above and while the folder still exists, so the caller
    // can let go of it and still resolve its path.
    before_removing(thread->root());
    auto outcome = threads::remove(ship::core::Tools{}.git, data_dir, *thread, false);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    // Removing can fail with an error or end without having removed the copy. Either way the rows
    // stay, so the run remains listed with its copy.
    if (!outcome->removed) return std::unexpected(std::move(outcome->message));
  }

  if (auto deleted = delete_rows(db, run_id); !deleted) return deleted;
  // The session is dropped only once the rows are gone; if deleting them fails, the run stays in
  // the registry.
  registry.remove(run_id);
  // The rows are gone; leftover pictures are not worth a failure.
  if (*shots) proc::temp::remove_tree(**shots);
  return {};
}

std::expected<void, std::string> delete_in(state::AppState& app, terminal::State* terminals,
                                           std::string_view run_id, bool remove_copy) {
  // The path is read beforehand, because a successful deletion also removes the thread's row.
  std::optional<std::string> copy_path;
  if (remove_copy) {
    auto guard = app.db->lock();
    if (auto thread = threads::get(guard.conn(), run_id)) copy_path = thread->path;
  }
  auto stop_previews = [&app](const fs::path& folder) {
    if (!app.preview) return;
    std::error_code ec;
    // The folder is resolved to its real path before it is handed to the preview state; if that
    // fails, the path is used as given.
    fs::path canonical = fs::canonical(folder, ec);
    if (ec) canonical = folder;
    app.preview->stop(canonical);
    app.preview->dev_stop(canonical);
  };
  auto deleted = delete_run(*app.agents, *app.db, app.data_dir, run_id, remove_copy, stop_previews);
  if (!deleted) return deleted;
  // Terminals are closed only after the deletion succeeded, so a refusal leaves them open. Without
  // a terminal state there is nothing to close.
  if (terminals) {
    terminals->close_run(run_id);
    if (copy_path) terminals->close_under(*copy_path);
  }
  return {};
}

// Works through its own list of summaries, since `delete_run` takes sessions out of the registry
// along the way. Without a project path, the runs of all projects are considered.
ClearResult clear_finished(state::AppState& app, const std::optional<std::string>& project_path) {
  auto summaries = app.agents->list();
  std::unordered_set<std::string> live;
  for (const auto& summary : summaries)
    live.insert(summary.id);
  {
    // The lock ends with this block, before the loop, as `delete_run` takes it again for each run.
    auto guard = app.db->lock();
    auto stored = runs::list(guard.conn(), live);
    summaries.insert(summaries.end(), std::make_move_iterator(stored.begin()),
                     std::make_move_iterator(stored.end()));
  }
  ClearResult result;
  for (const auto& summary : summaries) {
    if (!runs::is_final(summary.state)) continue;
    if (project_path && summary.project_path != *project_path) continue;
    // Copies are not removed here: a run that still has its own is refused and ends up in
    // `skipped` with the reason. `delete_run` returns before its callback in that case, so an
    // empty one is enough.
    auto deleted =
        delete_run(*app.agents, *app.db, app.data_dir, summary.id, false, [](const fs::path&) {});
    if (deleted)
      ++result.deleted;
    else
      result.skipped.push_back({.id = summary.id, .reason = std::move(deleted.error())});
  }
  return result;
}

} // namespace runs::deletion
