// The flow run task: every node in the run order, live events, the record
// written to the history and sent last.
#pragma once

#include "flows/runner/env.h"

namespace flows::runner {

// Runs `flow` (valid) to its end; frees the application state's active-run
// slot before the history row and the `finished` event.
void run_flow(state::StateRegistry& registry, const RunEnv& env, const model::Flow& flow);

} // namespace flows::runner
