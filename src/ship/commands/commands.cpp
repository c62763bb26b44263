/*
 * Binds the ship command names to the functions that do the work. Each entry declares its
 * parameters for the dispatcher, and its body reads them from the context, makes the call and
 * turns the result into JSON. Where the called function can fail, its error text goes back
 * unchanged. The entries whose work reaches git are marked Blocking, while `ship_records` reads
 * the database under its lock and carries no such mark.
 */
#include "ship/commands/commands.h"

#include "core/dispatcher.h"
#include "core/state.h"
#include "ship/commands/diff.h"
#include "ship/commands/draft.h"
#include "ship/commands/execute_in.h"
#include "ship/commands/info.h"
#include "ship/store.h"
#include "store/db.h"
#include "text/text.h"

namespace ship {
namespace {

// Works in two stages: `draft_input` gathers the facts and may fail, for instance when the folder
// is in no repository, while `draft` has no error to return and falls back to a template.
shell::Result draft_command(shell::Context& ctx) {
  const auto& source = ctx.args.record<Source>("source");
  const bool use_model = ctx.args.boolean("useModel");
  // `useModel` goes to both stages and must be the same in each: here it decides whether a diff is
  // gathered, later whether a model is asked. With false here and true later the model would be
  // prompted without any diff.
  auto input =
      draft_input(ctx.app(), core::Tools{}.git, source, ctx.args.text_list("files"), use_model);
  if (!input) return std::unexpected(std::move(input.error()));
  // A chosen model wins; none or a blank one is Auto.
  if (auto model = ctx.args.opt_text("model"); model && !::text::trim(*model).empty())
    input->model = std::move(*model);
  // A source without a run passes an empty run id, which ends up in the usage record of the model
  // call.
  return text::to_json(draft(ctx.app(), *input, use_model, source.run().value_or("")));
}

} // namespace

void register_commands(shell::Dispatcher& dispatcher) {
  using shell::Kind;
  const auto app = shell::state_param<state::AppState>();
  dispatcher.add({.name = "ship_info",
                  .runs = shell::Runs::Blocking,
                  .params = {app, shell::record_param<Source>("source")},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    auto info =
                        info_in(ctx.app(), core::Tools{}, ctx.args.record<Source>("source"));
                    if (!info) return std::unexpected(std::move(info.error()));
                    return to_json(*info);
                  }});
  dispatcher.add(
      {.name = "ship_diff",
       .runs = shell::Runs::Blocking,
       .params = {app, {.key = "projectPath"}, {.key = "path"}, {.key = "runId", .optional = true}},
       .body = [](shell::Context& ctx) -> shell::Result {
         // An absent run id is handed on as nullopt, not as empty text.
         const auto run_id = ctx.args.opt_text("runId");
         auto diff = diff_in(ctx.app(), core::Tools{}.git, ctx.args.text("projectPath"),
                             ctx.args.text("path"),
                             run_id ? std::optional<std::string_view>(*run_id) : std::nullopt);
         if (!diff) return std::unexpected(std::move(diff.error()));
         return types::Json(std::move(*diff));
       }});
  dispatcher.add({.name = "ship_draft",
                  .runs = shell::Runs::Blocking,
                  .params = {app,
                             shell::record_param<Source>("source"),
                             {.key = "files", .kind = Kind::TextList},
                             {.key = "useModel", .kind = Kind::Boolean},
                             {.key = "model", .optional = true}},
                  .body = draft_command});
  dispatcher.add({.name = "ship_is_repo",
                  .runs = shell::Runs::Blocking,
                  .params = {app, {.key = "projectPath"}, {.key = "runId", .optional = true}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    const auto run_id = ctx.args.opt_text("runId");
                    // This body has no error path: a folder that cannot be resolved answers false,
                    // just like one outside a repository.
                    return types::Json(is_repo_in(
                        ctx.app(), core::Tools{}.git, ctx.args.text("projectPath"),
                        run_id ? std::optional<std::string_view>(*run_id) : std::nullopt));
                  }});
  dispatcher.add({.name = "ship_plan",
                  .runs = shell::Runs::Blocking,
                  .params = {app, shell::record_param<core::Req>("req")},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    auto plan =
                        plan_in(ctx.app(), core::Tools{}, ctx.args.record<core::Req>("req"));
                    if (!plan) return std::unexpected(std::move(plan.error()));
                    return to_json(*plan);
                  }});
  // The caller sends the plan back along with the request and `shownHash`; nothing is kept here
  // between `ship_plan` and this call.
  dispatcher.add({.name = "ship_execute",
                  .runs = shell::Runs::Blocking,
                  .params = {app,
                             shell::record_param<core::Req>("req"),
                             shell::record_param<core::Plan>("plan"),
                             {.key = "shownHash"}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    auto outcome =
                        execute_in(ctx.app(), core::Tools{}, ctx.args.record<core::Req>("req"),
                                   ctx.args.record<core::Plan>("plan"), ctx.args.text("shownHash"));
                    if (!outcome) return std::unexpected(std::move(outcome.error()));
                    return to_json(*outcome);
                  }});
  dispatcher.add({.name = "ship_records",
                  .params = {app, {.key = "runId"}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    // The records are declared outside the inner block so that the database lock
                    // is released before they are turned into JSON.
                    std::vector<store::Record> records;
                    {
                      auto db = ctx.app().db->lock();
                      records = store::for_run(db.conn(), ctx.args.text("runId"));
                    }
                    return store::to_json(records);
                  }});
}

} // namespace ship
