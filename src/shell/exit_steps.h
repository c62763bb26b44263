// What runs when the desktop event loop is about to end: one ordered list of
// named steps (development servers, preview servers, terminal sessions) that
// their subsystems fill in at their place. A step never fails; it waits for
// what it stops only where the stop would otherwise not happen (terminals).
#pragma once

#include <functional>
#include <string_view>
#include <vector>

namespace state {
class StateRegistry;
} // namespace state

namespace shell {

struct ExitStep {
  std::string_view name;
  std::function<void(state::StateRegistry&)> run;
};

// The steps in their order.
const std::vector<ExitStep>& exit_steps();

// Runs every step of `steps` in order.
void run_exit_steps(state::StateRegistry& registry,
                    const std::vector<ExitStep>& steps = exit_steps());

} // namespace shell
