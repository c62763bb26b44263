#include "shell/exit_steps.h"

#include "agent/registry.h"
#include "core/state.h"
#include "ollama/cancel.h"

namespace shell {

const std::vector<ExitStep>& exit_steps() {
  // No development servers, preview servers or terminals exist in this
  // program yet; their subsystems add their steps here, in that order.
  // Model work that can be stopped by name (chat replies, downloads) is
  // stopped, so that the exit never waits for a reply to end on its own; the
  // pages have saved their replies in progress by then.
  static const std::vector<ExitStep> list = {
      {.name = "model work",
       .run =
           [](state::StateRegistry& registry) {
             if (auto* app = registry.try_get<state::AppState>(); app && app->cancels)
               app->cancels->raise_all();
           }},
      // Live agent runs end without waiting for their model, tool or
      // approval; their stored rows stay cut off for the next start to mark.
      {.name = "agent runs",
       .run =
           [](state::StateRegistry& registry) {
             if (auto* app = registry.try_get<state::AppState>(); app && app->agents)
               app->agents->close_all();
           }},
  };
  return list;
}

void run_exit_steps(state::StateRegistry& registry, const std::vector<ExitStep>& steps) {
  for (const auto& step : steps)
    if (step.run) step.run(registry);
}

} // namespace shell
