// The agent arena's commands: start and stop, the stored records, a
// contender's saved patch, accept and discard.
#pragma once

namespace shell {
class Dispatcher;
}

namespace arena_agents {
void register_commands(shell::Dispatcher& dispatcher);
} // namespace arena_agents
