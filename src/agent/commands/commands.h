// The run commands: stop, approve, undo, list and show agent runs.
#pragma once

namespace shell {
class Dispatcher;
}

namespace agent {

void register_commands(shell::Dispatcher& dispatcher);

} // namespace agent
