/*
 * Reads stored threads from the database, resolves the folder a run works in, and turns the thread
 * types into JSON. `effective_root` looks the run up with `get`, which selects `kColumns` and
 * hands the found row to `row`; the thread's root() is then canonicalised. The database functions
 * take a connection but no lock, so the caller must hold the lock for the whole call.
 */
#include "threads/thread.h"

#include <fmt/format.h>

#include "agent/paths.h"

namespace threads {

types::Json to_json(const ThreadInfo& info) {
  const Thread& t = info.thread;
  return types::Json{{"run_id", t.run_id},
                     {"repo_root", t.repo_root},
                     {"subdir", t.subdir},
                     {"path", t.path},
                     {"branch", t.branch},
                     {"base_sha", t.base_sha},
                     {"created_at", t.created_at},
                     {"removed_at", t.removed_at ? types::Json(*t.removed_at) : types::Json()},
                     {"root", info.root},
                     {"removed", info.removed}};
}

types::Json to_json(const Probe& probe) {
  return types::Json{{"allowed", probe.allowed},
                     {"dirty", probe.dirty},
                     {"reason", probe.reason ? types::Json(*probe.reason) : types::Json()}};
}

types::Json to_json(const RemoveOutcome& outcome) {
  return types::Json{
      {"removed", outcome.removed}, {"dirty", outcome.dirty}, {"message", outcome.message}};
}

// An empty `subdir` returns `path` alone, because joining an empty path would add a trailing
// separator. With `path` "/d/threads/r1" and `subdir` "apps/web" the result is
// "/d/threads/r1/apps/web".
std::filesystem::path Thread::root() const {
  return subdir.empty() ? std::filesystem::path(path) : std::filesystem::path(path) / subdir;
}

std::expected<Thread, std::string> row(const store::sqlite::Statement& stmt) {
  Thread t;
  // The pointers follow the order of `kColumns`, since the loop pairs them with columns 0 to 6 by
  // position; change both together.
  std::string* texts[] = {&t.run_id, &t.repo_root, &t.subdir,    &t.path,
                          &t.branch, &t.base_sha,  &t.created_at};
  for (int column = 0; column < 7; ++column) {
    auto value = stmt.text(column);
    if (!value) return std::unexpected(std::move(value.error()));
    *texts[column] = std::move(*value);
  }
  // Column 7 is NULL while the copy is live, so it is read as optional rather than in the loop.
  auto removed = stmt.optional_text(7);
  if (!removed) return std::unexpected(std::move(removed.error()));
  t.removed_at = std::move(*removed);
  return t;
}

std::optional<Thread> get(store::sqlite::Connection& db, std::string_view run_id) {
  auto stmt = db.cached(fmt::format("SELECT {} FROM threads WHERE run_id = ?1", kColumns));
  if (!stmt || !stmt->bind(1, run_id)) return std::nullopt;
  auto found = stmt->step();
  if (!found || !*found) return std::nullopt;
  auto thread = row(*stmt);
  if (!thread) return std::nullopt;
  return std::move(*thread);
}

std::expected<std::filesystem::path, std::string> effective_root(store::sqlite::Connection& db,
                                                                 std::string_view run_id,
                                                                 std::string_view project_path) {
  auto thread = get(db, run_id);
  if (!thread) return agent::paths::canonical_root(project_path);
  // A removed copy is an error, not a fall back to the project folder, where the run never worked.
  if (thread->removed_at)
    return std::unexpected(fmt::format(
        "This run's copy was removed. Its branch {} is still in your repository.", thread->branch));
  return agent::paths::canonical_root(agent::paths::text(thread->root()));
}

} // namespace threads
