#include "shell/commands.h"

#include "shell/dispatcher.h"

namespace shell {

void register_all(Dispatcher&) {}

} // namespace shell
