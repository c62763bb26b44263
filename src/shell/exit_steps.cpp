#include "shell/exit_steps.h"

#include "core/state.h"
#include "preview/state.h"

namespace shell {
namespace {

void stop_previews(state::StateRegistry& registry) {
  if (auto* app = registry.try_get<state::AppState>(); app && app->preview)
    app->preview->stop_all();
}

} // namespace

const std::vector<ExitStep>& exit_steps() {
  // No development servers or terminals exist in this program yet; their
  // subsystems add their steps here: development servers before the preview
  // servers, terminals after them.
  static const std::vector<ExitStep> list = {
      {"preview servers", stop_previews},
  };
  return list;
}

void run_exit_steps(state::StateRegistry& registry, const std::vector<ExitStep>& steps) {
  for (const auto& step : steps)
    if (step.run) step.run(registry);
}

} // namespace shell
