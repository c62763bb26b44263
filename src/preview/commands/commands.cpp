#include "preview/commands/commands.h"

#include "agent/paths.h"
#include "core/dispatcher.h"
#include "core/state.h"
#include "preview/state.h"
#include "store/db.h"
#include "threads/thread.h"

namespace preview {
namespace {

shell::Result open_command(state::AppState& app, const std::string& project_path, bool start,
                           const std::optional<std::string>& run_id) {
  std::filesystem::path folder;
  if (run_id) {
    auto db = app.db->lock();
    auto root = threads::effective_root(db.conn(), *run_id, project_path);
    if (!root) return std::unexpected(root.error());
    folder = std::move(*root);
  } else {
    auto root = agent::paths::canonical_root(project_path);
    if (!root) return std::unexpected(root.error());
    folder = std::move(*root);
  }
  std::optional<std::vector<std::string>> touched;
  if (run_id) touched = touched_by(app, *run_id, folder);
  const auto port = remembered_port(app, folder);
  auto info = app.preview->info_pref(touched, folder, port, start);
  if (!info) return std::unexpected(info.error());
  remember_port(app, folder);
  return to_json(*info);
}

} // namespace

void register_commands(shell::Dispatcher& dispatcher) {
  using shell::Kind;
  using shell::Runs;
  auto app = [] { return shell::state_param<state::AppState>(); };
  dispatcher.add({.name = "preview_open",
                  .runs = Runs::Task,
                  .params = {app(),
                             {.key = "projectPath", .kind = Kind::Text},
                             {.key = "start", .kind = Kind::Boolean, .optional = true},
                             {.key = "runId", .kind = Kind::Text, .optional = true}},
                  .body = [](shell::Context& c) {
                    return open_command(c.app(), c.args.text("projectPath"),
                                        c.args.opt_boolean("start").value_or(true),
                                        c.args.opt_text("runId"));
                  }});
  dispatcher.add({.name = "preview_stop",
                  .runs = Runs::Inline,
                  .params = {app(), {.key = "projectPath", .kind = Kind::Text}},
                  .body = [](shell::Context& c) -> shell::Result {
                    c.app().preview->stop(c.args.text("projectPath"));
                    return nullptr;
                  }});
}

} // namespace preview
