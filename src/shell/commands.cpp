/*
 * Fills a Dispatcher with the commands of the application's modules, then marks which of their
 * arguments name files or folders. The order matters, because mark_path is given commands and
 * arguments that the first step must have registered. The table pairs a command with one argument,
 * so a command with several paths has several rows, as ship_diff has for projectPath and path. A
 * dotted key reaches into a record argument: plan.root is the member root of ship_execute's
 * argument plan.
 */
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

#include <cassert>
#include <string_view>
#include <utility>

namespace shell {
namespace {

// Every argument that names a file or folder, by command.
constexpr std::pair<std::string_view, std::string_view> kPathArguments[] = {
    {"add_project", "path"},
    {"agent_clear_finished", "projectPath"},
    {"thread_probe", "projectPath"},
    {"review_undo_hunk", "file"},
    {"library_create_collection", "paths"},
    {"library_add_paths", "paths"},
    {"library_reveal", "path"},
    {"flow_save_check", "openedFrom"},
    {"flow_save", "openedFrom"},
    {"flow_load", "file"},
    {"flow_delete_saved", "file"},
    {"flow_template_delete", "file"},
    {"ship_diff", "projectPath"},
    {"ship_diff", "path"},
    {"ship_draft", "files"},
    {"ship_is_repo", "projectPath"},
    {"preview_open", "projectPath"},
    {"preview_stop", "projectPath"},
    {"preview_dev_plan", "projectPath"},
    {"preview_dev_start", "projectPath"},
    {"preview_dev_status", "projectPath"},
    {"preview_dev_stop", "projectPath"},
    {"eval_suites", "path"},
    {"eval_task_read_file", "path"},
    {"image_data_url", "path"},
    {"studio_save_text", "path"},
    {"platform_reveal", "path"},
    {"platform_save_text", "suggestedName"},
    {"platform_open_main", "path"},
    {"terminal_open", "projectPath"},
    // Members of record arguments.
    {"agent_start", "config.project_path"},
    {"ship_info", "source.project_path"},
    {"ship_draft", "source.project_path"},
    {"ship_plan", "req.project_path"},
    {"ship_execute", "req.project_path"},
    {"ship_execute", "plan.root"},
    {"eval_start", "req.suite_path"},
    {"agent_arena_start", "req.project_path"},
};

} // namespace

// The desktop start-up calls this after it has put the host and the app handle into the registry
// and before it hands out the function that dispatches calls, so the first call finds the commands
// registered and marked.
void register_all(Dispatcher& dispatcher) {
  store::register_commands(dispatcher);
  ollama::register_commands(dispatcher);
  // This module registers in two parts, and so does providers below; dropping either call leaves
  // out part of its commands.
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
  // Background, feedback, updates and setup each have a registration of their own after this one.
  platform::register_commands(dispatcher);
  platform::background::register_commands(dispatcher);
  platform::feedback::register_commands(dispatcher);
  platform::updates::register_commands(dispatcher);
  platform::setup::register_commands(dispatcher);
  // When a module renames a command or a path argument, its row in the table must change too.
  for (auto [name, key] : kPathArguments) {
    // The call stands outside the assert so that it still runs when NDEBUG removes the assert;
    // maybe_unused then silences the warning about the unread result.
    [[maybe_unused]] const bool marked = dispatcher.mark_path(name, key);
    assert(marked); // the table names registered arguments only
  }
}

} // namespace shell
