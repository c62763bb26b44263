// Registers the commands of every module that has them. Only the shell knows
// all modules; each module registers its own through register_commands.
#pragma once

namespace shell {

class Dispatcher;

void register_all(Dispatcher& dispatcher);

} // namespace shell
