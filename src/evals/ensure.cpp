#include "evals/ensure.h"

namespace evals {

std::expected<void, std::string> ensure(store::sqlite::Connection& db) {
  return db.exec("CREATE TABLE IF NOT EXISTS eval_runs (id TEXT PRIMARY KEY, json TEXT NOT NULL, "
                 "created_at TEXT NOT NULL);"
                 "CREATE INDEX IF NOT EXISTS idx_eval_runs_created ON eval_runs(created_at);");
}

} // namespace evals
