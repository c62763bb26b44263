/*
 * Creates the run tables inside one multi-statement script, then brings older tables up to the
 * current columns; repeating it leaves existing tables and rows alone.
 */
#include "runs/ensure.h"

namespace runs {

std::expected<void, std::string> ensure(store::sqlite::Connection& db) {
  auto created = db.exec(R"(CREATE TABLE IF NOT EXISTS agent_runs (
  id TEXT PRIMARY KEY,
  config TEXT NOT NULL,
  summary TEXT NOT NULL,
  state TEXT NOT NULL,
  resumed_from TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_seq INTEGER NOT NULL DEFAULT -1
);
CREATE TABLE IF NOT EXISTS agent_events (
  run_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  at TEXT NOT NULL,
  event TEXT NOT NULL,
  PRIMARY KEY(run_id, seq)
);
CREATE TABLE IF NOT EXISTS agent_checkpoints (
  run_id TEXT NOT NULL,
  rel TEXT NOT NULL,
  abs TEXT NOT NULL,
  original BLOB,
  existed INTEGER NOT NULL,
  too_large INTEGER NOT NULL DEFAULT 0,
  created_dirs TEXT NOT NULL,
  PRIMARY KEY(run_id, abs)
);)");
  // A failed script ends here with its error, because the column change below needs `agent_runs`
  // to be there.
  if (!created) return created;
  // Fails harmlessly when the column exists already.
  (void)db.exec("ALTER TABLE agent_runs ADD COLUMN last_seq INTEGER NOT NULL DEFAULT -1");
  return {};
}

} // namespace runs
