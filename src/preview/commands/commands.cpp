/*
 * Registers the preview commands and carries them out, with bodies that call a handler here,
 * app.preview or the Chrome lookup. Handlers that open, plan, start or capture first resolve the
 * folder, through canonical_root for a project or threads::effective_root for an agent run, and
 * return a failed lookup as the command's error. Database locks are held just for that lookup.
 * Running the dev server takes two steps: preview_dev_plan returns the plan, and preview_dev_start
 * goes ahead only if the hash it is given matches the plan read afresh.
 */
#include "preview/commands/commands.h"

#include <fmt/format.h>

#include "agent/paths.h"
#include "agent/view.h"
#include "core/dispatcher.h"
#include "core/state.h"
#include "preview/entry/entry.h"
#include "preview/shot/shot.h"
#include "preview/state.h"
#include "store/db.h"
#include "text/text.h"
#include "threads/thread.h"

namespace preview {
namespace {

// Works on the run's effective root when a run id is given, otherwise on the project's canonical
// root, so one command serves both a project and a single agent run.
shell::Result open_command(state::AppState& app, const std::string& project_path, bool start,
                           const std::optional<std::string>& run_id) {
  std::filesystem::path folder;
  if (run_id) {
    // The lock lasts to the end of this branch, so touched_by, remembered_port and info_pref run
    // without it.
    auto db = app.db->lock();
    auto root = threads::effective_root(db.conn(), *run_id, project_path);
    if (!root) return std::unexpected(root.error());
    folder = std::move(*root);
  } else {
    auto root = agent::paths::canonical_root(project_path);
    if (!root) return std::unexpected(root.error());
    folder = std::move(*root);
  }
  // Without a run this stays unset rather than an empty list, so info_pref can tell "no run" from
  // "a run that touched nothing".
  std::optional<std::vector<std::string>> touched;
  if (run_id) touched = touched_by(app, *run_id, folder);
  const auto port = remembered_port(app, folder);
  auto info = app.preview->info_pref(touched, folder, port, start);
  if (!info) return std::unexpected(info.error());
  // Comes after the error check, so a preview that failed to open does not reach remember_port.
  remember_port(app, folder);
  return to_json(*info);
}

constexpr std::string_view kNoScript =
    R"(This project's package.json has no "dev" or "start" script.)";

// Needs no application state and starts nothing; dev_start_command builds the plan again by the
// same call to compare hashes.
shell::Result dev_plan_command(const std::string& project_path) {
  auto folder = agent::paths::canonical_root(project_path);
  if (!folder) return std::unexpected(folder.error());
  auto plan = entry::dev_plan(*folder);
  if (!plan) return std::unexpected(std::string(kNoScript));
  return to_json(*plan);
}

// An agent that is running or waiting for approval works in the folder.
bool agent_busy_in(state::AppState& app, const std::filesystem::path& folder) {
  // list_all runs before a lock is taken, and each pass takes its own lock, released before the
  // next agent is looked at.
  for (const auto& summary : agent::list_all(app)) {
    if (summary.state != "running" && summary.state != "waiting_approval") continue;
    auto db = app.db->lock();
    auto root = threads::effective_root(db.conn(), summary.id, summary.project_path);
    // Compares the root the agent works in rather than its project path, so an agent of the same
    // project with another effective root does not count. A root that cannot be resolved is passed
    // over.
    if (root && agent::paths::same(*root, folder)) return true;
  }
  return false;
}

// The checks run in order: the folder resolves, it has a script, the hash matches and no agent is
// busy there. The first to fail gives the command's error, and dev_start is not called.
shell::Result dev_start_command(state::AppState& app, const std::string& project_path,
                                const std::string& shown_hash) {
  auto folder = agent::paths::canonical_root(project_path);
  if (!folder) return std::unexpected(folder.error());
  auto plan = entry::dev_plan(*folder);
  if (!plan) return std::unexpected(std::string(kNoScript));
  if (plan->hash != shown_hash)
    return std::unexpected(std::string("package.json or .npmrc changed since you looked at it. "
                                       "Open RUN DEV SERVER again to review it."));
  if (agent_busy_in(app, *folder))
    return std::unexpected(std::string("An agent is still working in this project. Wait for it "
                                       "to finish, then run the dev server."));
  auto status = app.preview->dev_start(*folder);
  if (!status) return std::unexpected(status.error());
  return dev::to_json(*status);
}

// The project path comes from the run's own summary, so the caller names only the run; an unknown
// id ends here with an error.
shell::Result screenshot_command(state::AppState& app, const std::string& run_id,
                                 const std::optional<std::string>& dev_url) {
  auto summary = agent::get_summary(app, run_id);
  if (!summary)
    return std::unexpected(fmt::format("No agent session with id {}.", text::short_quote(run_id)));
  std::filesystem::path folder;
  {
    auto db = app.db->lock();
    auto root = threads::effective_root(db.conn(), run_id, summary->project_path);
    if (!root) return std::unexpected(root.error());
    folder = std::move(*root);
  }
  auto info = take_screenshot(app, run_id, folder, dev_url);
  if (!info) return std::unexpected(info.error());
  return to_json(*info);
}

// A run with no screenshot yet answers null rather than an error, so callers must expect both null
// and an object.
shell::Result latest_screenshot_command(state::AppState& app, const std::string& run_id) {
  const auto newest = shot::latest(shot::run_dir(app.data_dir, run_id));
  if (!newest) return nullptr;
  // The pair from latest goes in with its members swapped, second before first.
  auto info = shot_info(newest->second, newest->first, {});
  if (!info) return std::unexpected(info.error());
  return to_json(*info);
}

} // namespace

void register_commands(shell::Dispatcher& dispatcher) {
  using shell::Kind;
  using shell::Runs;
  auto app = [] { return shell::state_param<state::AppState>(); };
  // The keys read in the body must match those declared in params. Leaving out start means true,
  // and leaving out runId previews the project itself.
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
  // The reply is null whatever stop did, so it does not tell whether a preview was open.
  dispatcher.add({.name = "preview_stop",
                  .runs = Runs::Inline,
                  .params = {app(), {.key = "projectPath", .kind = Kind::Text}},
                  .body = [](shell::Context& c) -> shell::Result {
                    c.app().preview->stop(c.args.text("projectPath"));
                    return nullptr;
                  }});
  dispatcher.add({.name = "preview_screenshot",
                  .runs = Runs::Task,
                  .params = {app(),
                             {.key = "runId", .kind = Kind::Text},
                             {.key = "devUrl", .kind = Kind::Text, .optional = true}},
                  .body = [](shell::Context& c) {
                    return screenshot_command(c.app(), c.args.text("runId"),
                                              c.args.opt_text("devUrl"));
                  }});
  dispatcher.add({.name = "preview_latest_screenshot",
                  .runs = Runs::Inline,
                  .params = {app(), {.key = "runId", .kind = Kind::Text}},
                  .body = [](shell::Context& c) {
                    return latest_screenshot_command(c.app(), c.args.text("runId"));
                  }});
  dispatcher.add(
      {.name = "preview_has_chrome",
       .runs = Runs::Inline,
       .params = {},
       .body = [](shell::Context&) -> shell::Result { return shot::find_chrome().has_value(); }});
  dispatcher.add(
      {.name = "preview_dev_plan",
       .runs = Runs::Inline,
       .params = {{.key = "projectPath", .kind = Kind::Text}},
       .body = [](shell::Context& c) { return dev_plan_command(c.args.text("projectPath")); }});
  dispatcher.add({.name = "preview_dev_start",
                  .runs = Runs::Task,
                  .params = {app(),
                             {.key = "projectPath", .kind = Kind::Text},
                             {.key = "shownHash", .kind = Kind::Text}},
                  .body = [](shell::Context& c) {
                    return dev_start_command(c.app(), c.args.text("projectPath"),
                                             c.args.text("shownHash"));
                  }});
  // The since argument is a line position: 0 asks for the oldest lines kept, and the next of the
  // last reply asks for just the lines added after it. Null means there is no status for that
  // project.
  dispatcher.add({.name = "preview_dev_status",
                  .runs = Runs::Inline,
                  .params = {app(),
                             {.key = "projectPath", .kind = Kind::Text},
                             {.key = "since", .kind = Kind::Uint64}},
                  .body = [](shell::Context& c) -> shell::Result {
                    auto status = c.app().preview->dev_status(c.args.text("projectPath"),
                                                              c.args.uint64("since"));
                    if (!status) return nullptr;
                    return dev::to_json(*status);
                  }});
  dispatcher.add({.name = "preview_dev_stop",
                  .runs = Runs::Inline,
                  .params = {app(), {.key = "projectPath", .kind = Kind::Text}},
                  .body = [](shell::Context& c) -> shell::Result {
                    c.app().preview->dev_stop(c.args.text("projectPath"));
                    return nullptr;
                  }});
}

} // namespace preview
