/*
 * Puts the approvals queue behind two dispatcher commands, one that lists it as JSON and one that
 * answers an item by id. Both build the queue afresh from the app state, so no list is kept
 * between calls.
 */
#include "approvals/commands.h"

#include "approvals/approvals.h"
#include "core/dispatcher.h"
#include "core/state.h"

namespace approvals {

void register_commands(shell::Dispatcher& dispatcher) {
  const auto app = shell::state_param<state::AppState>();
  dispatcher.add(
      {.name = "approvals_list", .params = {app}, .body = [](shell::Context& ctx) -> shell::Result {
         shell::Json out = shell::Json::array();
         for (const auto& item : list(ctx.app()))
           out.push_back(to_json(item));
         return out;
       }});
  dispatcher.add({.name = "approvals_resolve",
                  .params = {app, {.key = "id"}, {.key = "allow", .kind = shell::Kind::Boolean}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    auto& state = ctx.app();
                    // The id is looked up in the queue as it is now, so one that has left since
                    // the caller's listing gets the "already answered" error.
                    auto done = resolve_in(list(state), ctx.args.text("id"),
                                           ctx.args.boolean("allow"), state);
                    if (!done) return std::unexpected(std::move(done.error()));
                    return shell::Json(nullptr);
                  }});
}

} // namespace approvals
