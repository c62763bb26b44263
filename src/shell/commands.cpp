#include "shell/commands.h"

#include "shell/dispatcher.h"
#include "store/register.h"

namespace shell {

void register_all(Dispatcher& dispatcher) {
  store::register_commands(dispatcher);
}

} // namespace shell
