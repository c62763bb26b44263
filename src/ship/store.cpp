#include "ship/store.h"

namespace ship::store {

std::expected<void, std::string> ensure(::store::sqlite::Connection& db) {
  auto created = db.exec(R"(CREATE TABLE IF NOT EXISTS ship_records (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_key TEXT NOT NULL,
  root TEXT NOT NULL,
  branch TEXT NOT NULL,
  commit_sha TEXT NOT NULL,
  files TEXT NOT NULL,
  message TEXT NOT NULL,
  pushed_sha TEXT,
  pr_url TEXT,
  pr_number INTEGER,
  pr_draft INTEGER NOT NULL DEFAULT 0,
  at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_ship_commit ON ship_records(root, commit_sha);
CREATE INDEX IF NOT EXISTS idx_ship_run ON ship_records(run_key);)");
  if (!created) return created;
  // Fails harmlessly when the column exists already.
  (void)db.exec("ALTER TABLE ship_records ADD COLUMN via TEXT NOT NULL DEFAULT 'desktop'");
  return {};
}

} // namespace ship::store
