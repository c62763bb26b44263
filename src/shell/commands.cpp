#include "shell/commands.h"

#include "lab/commands.h"
#include "ollama/chat_commands.h"
#include "ollama/register.h"
#include "providers/model_commands.h"
#include "providers/register.h"
#include "shell/dispatcher.h"
#include "store/register.h"
#include "usage/commands.h"
#include "ziruvevir/entry.h"

namespace shell {

void register_all(Dispatcher& dispatcher) {
  store::register_commands(dispatcher);
  ollama::register_commands(dispatcher);
  ollama::register_chat_commands(dispatcher);
  providers::register_commands(dispatcher);
  usage::register_commands(dispatcher);
  providers::register_model_commands(dispatcher);
  ziruvevir::register_commands(dispatcher);
  lab::register_commands(dispatcher);
}

} // namespace shell
