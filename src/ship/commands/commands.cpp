#include "ship/commands/commands.h"

#include "core/dispatcher.h"
#include "core/state.h"
#include "ship/commands/execute_in.h"
#include "ship/derive.h"
#include "ship/store.h"
#include "store/db.h"
#include "threads/thread.h"

namespace ship {

void register_commands(shell::Dispatcher& dispatcher) {
  const auto app = shell::state_param<state::AppState>();
  dispatcher.add({.name = "ship_plan",
                  .runs = shell::Runs::Blocking,
                  .params = {app, shell::record_param<core::Req>("req")},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    auto& state = ctx.app();
                    core::Req req = ctx.args.record<core::Req>("req");
                    auto folder = threads::effective_path(state, req.run_id, req.project_path);
                    if (!folder) return std::unexpected(std::move(folder.error()));
                    req.project_path = std::move(*folder);
                    auto plan = core::derive(core::Tools{}, *state.db, req);
                    if (!plan) return std::unexpected(std::move(plan.error()));
                    return to_json(*plan);
                  }});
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
                    std::vector<store::Record> records;
                    {
                      auto db = ctx.app().db->lock();
                      records = store::for_run(db.conn(), ctx.args.text("runId"));
                    }
                    return store::to_json(records);
                  }});
}

} // namespace ship
