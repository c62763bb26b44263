#include "shell/commands.h"

#include "shell/dispatcher.h"
#include "usage/commands.h"

namespace shell {

void register_all(Dispatcher& dispatcher) { usage::register_commands(dispatcher); }

} // namespace shell
