#include "shell/commands.h"

#include "agent/commands/commands.h"
#include "approvals/commands.h"
#include "arena_agents/commands/commands.h"
#include "core/dispatcher.h"
#include "evals/commands/commands.h"
#include "flows/commands.h"
#include "hardware/commands.h"
#include "images/commands.h"
#include "lab/commands.h"
#include "library/commands.h"
#include "mcp/slots.h"
#include "ollama/chat_core/commands.h"
#include "ollama/register.h"
#include "platform/background/commands.h"
#include "platform/commands.h"
#include "platform/feedback/commands.h"
#include "platform/setup/setup.h"
#include "platform/updates/updates.h"
#include "preview/commands/commands.h"
#include "providers/lists/commands.h"
#include "providers/register.h"
#include "remote/remote.h"
#include "ship/commands/commands.h"
#include "skills/commands.h"
#include "sprites/claude.h"
#include "store/register.h"
#include "studio/sprites.h"
#include "sysaudio/commands.h"
#include "terminal/commands/commands.h"
#include "threads/commands.h"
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
  flows::register_commands(dispatcher);
  agent::register_commands(dispatcher);
  threads::register_commands(dispatcher);
  approvals::register_commands(dispatcher);
  ship::register_commands(dispatcher);
  terminal::register_commands(dispatcher);
  sysaudio::register_commands(dispatcher);
  hardware::register_commands(dispatcher);
  library::register_commands(dispatcher);
  preview::register_commands(dispatcher);
  images::register_commands(dispatcher);
  studio::register_commands(dispatcher);
  sprites::register_commands(dispatcher);
  mcp::register_commands(dispatcher);
  skills::register_commands(dispatcher);
  evals::register_commands(dispatcher);
  arena_agents::register_commands(dispatcher);
  remote::register_commands(dispatcher);
  platform::register_commands(dispatcher);
  platform::background::register_commands(dispatcher);
  platform::feedback::register_commands(dispatcher);
  platform::updates::register_commands(dispatcher);
  platform::setup::register_commands(dispatcher);
}

} // namespace shell
