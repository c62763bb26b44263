// The lab's commands over stored results: `lab_snapshot`, `lab_clear`,
// `lab_best_agent_model`.
#pragma once

namespace shell {
class Dispatcher;
}

namespace lab {

void register_commands(shell::Dispatcher& dispatcher);

} // namespace lab
