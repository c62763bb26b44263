// The library page's commands.
#pragma once

namespace shell {
class Dispatcher;
}

namespace library {

void register_commands(shell::Dispatcher& dispatcher);
// The commands that reach the local model server (registered by the above).
void register_run_commands(shell::Dispatcher& dispatcher);

} // namespace library
