// A run written straight into the main database, as a test or benchmark
// needs one that the runtime never ran. Header-only: a user links runs.
#pragma once

#include <expected>
#include <string>

#include "core/state.h"
#include "runs/store.h"
#include "store/db.h"

namespace support {

// The run `id` with `config`, in `state`, started now.
inline std::expected<void, std::string> store_run(state::AppState& app, const std::string& id,
                                                  types::AgentConfig config,
                                                  const std::string& state) {
  types::AgentSessionSummary summary{.id = id,
                                     .objective = config.objective,
                                     .model = config.model,
                                     .project_path = config.project_path,
                                     .access = config.access,
                                     .state = state,
                                     .started_at = runs::now()};
  auto db = app.db->lock();
  return runs::apply(db.conn(), runs::Op::Create{.config = std::move(config), .summary = summary});
}

} // namespace support
