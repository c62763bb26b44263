#include "shell/exit_steps.h"

namespace shell {

const std::vector<ExitStep>& exit_steps() {
  // No development servers, preview servers or terminals exist in this
  // program yet; their subsystems add their steps here, in that order.
  static const std::vector<ExitStep> list = {};
  return list;
}

void run_exit_steps(state::StateRegistry& registry, const std::vector<ExitStep>& steps) {
  for (const auto& step : steps)
    if (step.run) step.run(registry);
}

} // namespace shell
