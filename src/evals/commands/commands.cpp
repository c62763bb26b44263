/*
 * Puts the eval commands on the dispatcher and holds the bodies behind them, which read their
 * arguments from the context and answer with JSON or an error string. Starting an eval only plans
 * it, probes the sandbox, takes the single run slot and queues a task; the id returns while the
 * run goes on and reports through the caller's channel. The commands on stored runs hold the
 * database lock while they work. The task commands hand over to the mine functions, sending drafts
 * through build_task before testing or saving.
 */
#include "evals/commands/commands.h"

#include <fmt/format.h>

#include "core/dispatcher.h"
#include "core/rt.h"
#include "core/state.h"
#include "evals/check.h"
#include "evals/compare.h"
#include "evals/mine.h"
#include "store/clock.h"
#include "store/db.h"
#include "store/settings.h"
#include "text/text.h"

namespace evals {
namespace {

using shell::Json;
using shell::Kind;

shell::Result suites(state::AppState& app, const std::optional<std::string>& extra) {
  Json rows = Json::array();
  rows.push_back(runner::to_json(runner::info(core_suite(), "core")));
  const auto mine_path = mine::my_tasks_path(app.data_dir);
  std::error_code ec;
  (void)std::filesystem::status(mine_path, ec);
  // A missing task file is normal and simply adds no row.
  if (!ec && std::filesystem::exists(mine_path, ec)) {
    auto loaded = load_suite_file(mine_path.string());
    if (loaded) {
      rows.push_back(runner::to_json(runner::info(*loaded, mine_path.string())));
    } else {
      // An unreadable task file becomes a row carrying its error, so the core suite stays usable.
      // Version 0 fills the field, as nothing was loaded.
      rows.push_back(runner::to_json(runner::SuiteInfo{
          .name = "my-tasks",
          .version = 0,
          .source = mine_path.string(),
          .error = fmt::format("my-tasks.json could not be read: {}", loaded.error())}));
    }
  }
  if (extra) {
    const std::string path(text::trim(*extra));
    // A path of nothing but white space counts as no path.
    if (!path.empty()) {
      auto loaded = load_suite_file(path);
      // Unlike the task file above, a path the caller named fails the whole command when it cannot
      // be loaded.
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      rows.push_back(runner::to_json(runner::info(*loaded, path)));
    }
  }
  return rows;
}

shell::Result start(shell::Context& ctx) {
  const auto& request = ctx.args.record<runner::EvalRequest>("req");
  // Planning comes first, so a bad request is refused before the slower sandbox probe runs.
  auto planned = runner::plan(request);
  if (!planned) return std::unexpected(std::move(planned.error()));
  // One confined `true` first, so a sandbox that cannot start is said once
  // instead of failing every task. The check runs on the blocking pool; this
  // command waits for it there.
  if (auto problem = ctx.runtime.run_blocking([] { return sandbox_problem(); }))
    return std::unexpected(
        fmt::format("Checks cannot run in a sandbox here: {} Nothing was started.", *problem));
  auto& evals_state = ctx.state<runner::State>();
  const std::string id = store::new_uuid();
  // One flag shared by the slot and run_eval, which lets a stop made through the slot's side reach
  // the running task.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Taken before anything is queued, so a second start is refused here while the first still holds
  // the slot.
  auto slot = runner::Slot::take(evals_state.busy, id, stop);
  if (!slot)
    return std::unexpected(std::string("An eval is already running. Local hardware runs one agent "
                                       "at a time: stop it or wait for it to finish."));
  auto& app = ctx.app();
  // Has to come before the task is built, because the closure moves the plan out of planned.
  store::log(*app.db, "info", "evals",
             fmt::format("Eval started: {} on {} ({})",
                         text::count_text(planned->tasks.size(), "task"),
                         planned->model.empty() ? "the signed-in account" : planned->model,
                         planned->suite));
  const shell::Channel channel = ctx.args.channel("onEvent");
  // The closure owns or shares all it uses, since it outlives this call and its context. The slot
  // sits behind a shared pointer, so the closure can be copied without copying the slot; run_eval
  // moves it out when the task runs.
  auto task = [plan = std::move(*planned), id, workspaces = app.data_dir / "eval-work",
               hooks = agent_hooks(ctx.registry, ctx.runtime), channel, stop,
               slot = std::make_shared<std::optional<runner::Slot>>(std::move(slot))]() mutable {
    runner::run_eval(
        std::move(plan), id, workspaces, std::move(hooks), runner::timing_for_tests(),
        [channel](const Json& event) { channel.send(event); }, stop, std::move(**slot));
  };
  // A refused task never runs, so the caller gets an error instead of an id that would send no
  // events.
  if (!ctx.runtime.spawn(std::move(task)))
    return std::unexpected(std::string("The program is shutting down."));
  return Json(id);
}

shell::Result compare_runs(state::AppState& app, const std::string& a, const std::string& b) {
  // One lock covers both lookups, so no other holder of it can delete a run between them.
  auto db = app.db->lock();
  auto run_a = get_run(db.conn(), a);
  // When both ids are unknown, only the first is reported.
  if (!run_a) return std::unexpected(fmt::format("No eval run with id {}.", text::short_quote(a)));
  auto run_b = get_run(db.conn(), b);
  if (!run_b) return std::unexpected(fmt::format("No eval run with id {}.", text::short_quote(b)));
  return to_json(compare(*run_a, *run_b));
}

shell::Result delete_run(state::AppState& app, const std::string& id) {
  auto db = app.db->lock();
  // The id is bound as a parameter and never becomes part of the SQL text.
  auto statement = db.conn().prepare("DELETE FROM eval_runs WHERE id = ?1");
  if (!statement) return std::unexpected(fmt::format("Database error: {}", statement.error()));
  if (auto bound = statement->bind_all(id); !bound)
    return std::unexpected(fmt::format("Database error: {}", bound.error()));
  if (auto done = statement->run(); !done)
    return std::unexpected(fmt::format("Database error: {}", done.error()));
  // Deleting an id that matches no row is not an error in SQL, so it also answers null.
  return Json(nullptr);
}

} // namespace

void register_commands(shell::Dispatcher& dispatcher) {
  // Shared by the commands below that need the application state; evals_state does the same for
  // those that start or stop a run.
  const auto app = shell::state_param<state::AppState>();
  const auto evals_state = shell::state_param<runner::State>("evalState");
  dispatcher.add({.name = "eval_suites",
                  .params = {app, {.key = "path", .optional = true}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    // A left-out path arrives as an empty optional, and suites then lists only the
                    // built-in suite and the user's own.
                    return suites(ctx.app(), ctx.args.opt_text("path"));
                  }});
  dispatcher.add({.name = "eval_start",
                  .params = {app,
                             evals_state,
                             shell::record_param<runner::EvalRequest>("req"),
                             {.key = "onEvent", .kind = Kind::Channel}},
                  .body = start});
  dispatcher.add({.name = "eval_stop",
                  .params = {evals_state, {.key = "id"}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    // The answer is null whether or not the id belongs to the running eval, so a
                    // late stop does no harm to the caller.
                    ctx.state<runner::State>().busy->stop(ctx.args.text("id"));
                    return Json(nullptr);
                  }});
  dispatcher.add(
      {.name = "eval_list", .params = {app}, .body = [](shell::Context& ctx) -> shell::Result {
         Json out = Json::array();
         auto db = ctx.app().db->lock();
         // The runs are converted while the lock is still held; a long list keeps other database
         // users waiting.
         for (const auto& run : list_runs_shared(db.conn()))
           out.push_back(to_json(*run));
         return out;
       }});
  dispatcher.add({.name = "eval_get",
                  .params = {app, {.key = "id"}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    auto db = ctx.app().db->lock();
                    auto run = get_run(db.conn(), ctx.args.text("id"));
                    // An unknown id answers null here, while eval_compare turns it into an error.
                    return run ? to_json(*run) : Json(nullptr);
                  }});
  dispatcher.add({.name = "eval_compare",
                  .params = {app, {.key = "a"}, {.key = "b"}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    return compare_runs(ctx.app(), ctx.args.text("a"), ctx.args.text("b"));
                  }});
  dispatcher.add({.name = "eval_delete",
                  .params = {app, {.key = "id"}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    return delete_run(ctx.app(), ctx.args.text("id"));
                  }});
  dispatcher.add({.name = "eval_task_prefill",
                  .params = {app, {.key = "id"}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    return mine::prefill(ctx.app(), ctx.args.text("id"));
                  }});
  dispatcher.add({.name = "eval_task_project_files",
                  .params = {app, {.key = "id"}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    // The root is found anew from the run id on each call, so the caller never
                    // supplies a folder itself.
                    auto root = mine::run_root(ctx.app(), ctx.args.text("id"));
                    if (!root) return std::unexpected(std::move(root.error()));
                    Json out = Json::array();
                    // The secret mark comes from the path alone, without opening the file. Marked
                    // files are listed too, leaving the choice to the caller.
                    for (const auto& path : mine::project_files(*root))
                      out.push_back({{"path", path}, {"secret", mine::looks_secret(path)}});
                    return out;
                  }});
  dispatcher.add({.name = "eval_task_read_file",
                  .params = {app, {.key = "id"}, {.key = "path"}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    // The path is taken relative to the run's root and resolved inside read_file,
                    // which also applies the size and text checks.
                    auto text =
                        mine::read_file(ctx.app(), ctx.args.text("id"), ctx.args.text("path"));
                    if (!text) return std::unexpected(std::move(text.error()));
                    return Json(std::move(*text));
                  }});
  dispatcher.add({.name = "eval_task_test_check",
                  .runs = shell::Runs::Task,
                  .params = {shell::record_param<mine::TaskDraft>("draft")},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    // A draft that build_task rejects goes no further, so its message comes back
                    // before anything is run.
                    auto task = mine::build_task(ctx.args.record<mine::TaskDraft>("draft"));
                    if (!task) return std::unexpected(std::move(task.error()));
                    // The lambda can take task by reference because run_blocking hands back the
                    // result, so this frame is still alive while it runs.
                    auto outcome =
                        ctx.runtime.run_blocking([&] { return mine::test_check(*task); });
                    if (!outcome) return std::unexpected(std::move(outcome.error()));
                    return to_json(*outcome);
                  }});
  dispatcher.add({.name = "eval_task_save",
                  .params = {app, shell::record_param<mine::TaskDraft>("draft")},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    // The draft is built again from the request, as no result of an earlier test
                    // is kept; saving therefore does not depend on eval_task_test_check having
                    // run.
                    auto task = mine::build_task(ctx.args.record<mine::TaskDraft>("draft"));
                    if (!task) return std::unexpected(std::move(task.error()));
                    auto saved = mine::save_task(ctx.app().data_dir, *task);
                    if (!saved) return std::unexpected(std::move(saved.error()));
                    // Answers with where the task was written and the tasks value save_task
                    // reported.
                    return Json{{"path", saved->path.string()}, {"tasks", saved->tasks}};
                  }});
}

} // namespace evals
