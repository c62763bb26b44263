#include "shell/commands.h"

#include "ollama/chat_commands.h"
#include "ollama/register.h"
#include "providers/register.h"
#include "shell/dispatcher.h"
#include "store/register.h"
#include "usage/commands.h"

namespace shell {

void register_all(Dispatcher& dispatcher) {
  store::register_commands(dispatcher);
  ollama::register_commands(dispatcher);
  ollama::register_chat_commands(dispatcher);
  providers::register_commands(dispatcher);
  usage::register_commands(dispatcher);
}

} // namespace shell
