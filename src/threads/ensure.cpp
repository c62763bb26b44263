/*
 * Creates the `threads` table, one row per run, and an index on its path; a set removed_at marks a
 * copy that is gone.
 */
#include "threads/ensure.h"

namespace threads {

std::expected<void, std::string> ensure(store::sqlite::Connection& db) {
  return db.exec(
      "CREATE TABLE IF NOT EXISTS threads (run_id TEXT PRIMARY KEY, repo_root TEXT NOT NULL, "
      "subdir TEXT NOT NULL DEFAULT '', path TEXT NOT NULL, branch TEXT NOT NULL, "
      "base_sha TEXT NOT NULL, created_at TEXT NOT NULL, removed_at TEXT);"
      "CREATE INDEX IF NOT EXISTS idx_threads_path ON threads(path);");
}

} // namespace threads
