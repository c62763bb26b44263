/*
 * Undoes the file changes of a run by restoring its checkpoints. A run with a live session is
 * handed to that session; otherwise the run is loaded from the store, its checkpoints are split by
 * whether they lie inside the run folder, and only the inside ones are restored. Those restored
 * are then dropped from the store and a note may be added to the run.
 */
#include "agent/commands/undo.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/paths.h"
#include "agent/registry.h"
#include "agent/restore.h"
#include "core/state.h"
#include "runs/load.h"
#include "runs/store.h"
#include "store/db.h"
#include "threads/thread.h"

namespace agent {
namespace fs = std::filesystem;
namespace {

bool has_dotdot(const fs::path& path) {
  return std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

// Inside the run folder: under it by whole components, no "..", and the
// folder joined with `rel` is `abs`.
bool inside(const types::Checkpoint& c, const fs::path& root) {
  const fs::path rel(c.rel);
  return paths::within(c.abs, root) && !has_dotdot(c.abs) && !has_dotdot(rel) &&
         paths::same(root / rel, c.abs);
}

std::expected<types::UndoReport, std::string> undo_stored(state::AppState& app,
                                                          std::string_view id) {
  // Held until return, so loading, restoring and dropping are not interleaved with other holders
  // of the lock.
  auto db = app.db->lock();
  auto loaded = runs::load_run(db.conn(), id);
  if (!loaded) return std::unexpected(no_session(id));
  const std::string& project = loaded->config.project_path;
  fs::path root;
  if (auto effective = threads::effective_root(db.conn(), id, project))
    root = std::move(*effective);
  else if (auto canonical = paths::canonical_root(project))
    root = std::move(*canonical);
  else
    root = project;

  std::vector<types::Checkpoint> in, out;
  for (auto& c : runs::load_checkpoints(db.conn(), id))
    (inside(c, root) ? in : out).push_back(std::move(c));
  std::vector<std::string> inside_paths;
  // Copied now because `in` is moved into the restore below.
  for (const auto& c : in)
    inside_paths.push_back(paths::text(c.abs));

  auto restored = restore_checkpoints(std::move(in));
  types::UndoReport& report = restored.report;
  const std::vector<types::Checkpoint>& kept = restored.kept;
  // Skipped checkpoints are reported as errors, and their paths are not put on the drop list.
  for (const auto& c : out)
    report.errors.push_back(fmt::format("{}: not inside the project folder, left alone", c.rel));

  std::vector<std::string> dropped;
  // A path is dropped unless a kept checkpoint still has it: from a, b and c with b kept, a and c
  // are dropped.
  for (auto& path : inside_paths)
    if (std::none_of(kept.begin(), kept.end(),
                     [&](const types::Checkpoint& c) { return paths::text(c.abs) == path; }))
      dropped.push_back(std::move(path));
  const std::string run_id(id);
  // The restore has already run here, so an error from the store does not mean the files are
  // unchanged.
  if (auto done = runs::apply(
          db.conn(), runs::Op::DropCheckpoint{.run_id = run_id, .paths = std::move(dropped)});
      !done)
    return std::unexpected(std::move(done.error()));
  if (auto note = undo_note(report)) {
    if (auto done = runs::push_event(db.conn(), run_id, loaded->summary,
                                     types::AgentEvent::Note{.text = std::move(*note)});
        !done)
      return std::unexpected(std::move(done.error()));
  }
  return report;
}

} // namespace

std::expected<types::UndoReport, std::string> undo_run(state::AppState& app, std::string_view id) {
  if (auto session = app.agents->get(id)) return (*session)->undo_all();
  return undo_stored(app, id);
}

} // namespace agent
