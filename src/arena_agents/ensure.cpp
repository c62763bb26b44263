/*
 * Runs one SQL batch whose statements both say IF NOT EXISTS, so repeating it leaves existing rows
 * alone.
 */
#include "arena_agents/ensure.h"

namespace arena_agents {

std::expected<void, std::string> ensure(store::sqlite::Connection& db) {
  return db.exec(
      "CREATE TABLE IF NOT EXISTS agent_arenas (id TEXT PRIMARY KEY, json TEXT NOT NULL, "
      "created_at TEXT NOT NULL);"
      "CREATE INDEX IF NOT EXISTS idx_agent_arenas_created ON agent_arenas(created_at);");
}

} // namespace arena_agents
