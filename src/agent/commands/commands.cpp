#include "agent/commands/commands.h"

#include "agent/commands/undo.h"
#include "agent/registry.h"
#include "agent/view.h"
#include "core/dispatcher.h"
#include "core/state.h"

namespace agent {

void register_commands(shell::Dispatcher& dispatcher) {
  using shell::Kind;
  const auto app = shell::state_param<state::AppState>();
  dispatcher.add({.name = "agent_stop",
                  .params = {app, {.key = "id"}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    auto session = ctx.app().agents->get(ctx.args.text("id"));
                    if (!session) return std::unexpected(std::move(session.error()));
                    (*session)->stop();
                    return shell::Json(nullptr);
                  }});
  dispatcher.add({.name = "agent_approve",
                  .params = {app,
                             {.key = "id"},
                             {.key = "approvalId"},
                             {.key = "allow", .kind = Kind::Boolean}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    auto session = ctx.app().agents->get(ctx.args.text("id"));
                    if (!session) return std::unexpected(std::move(session.error()));
                    auto done =
                        (*session)->approve(ctx.args.text("approvalId"), ctx.args.boolean("allow"));
                    if (!done) return std::unexpected(std::move(done.error()));
                    return shell::Json(nullptr);
                  }});
  dispatcher.add({.name = "agent_undo_all",
                  .params = {app, {.key = "id"}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    auto report = undo_run(ctx.app(), ctx.args.text("id"));
                    if (!report) return std::unexpected(std::move(report.error()));
                    return types::to_json(*report);
                  }});
  dispatcher.add(
      {.name = "agent_list", .params = {app}, .body = [](shell::Context& ctx) -> shell::Result {
         shell::Json out = shell::Json::array();
         for (const auto& summary : list_all(ctx.app()))
           out.push_back(types::to_json(summary));
         return out;
       }});
  dispatcher.add({.name = "agent_get",
                  .params = {app, {.key = "id"}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    auto session = get_session(ctx.app(), ctx.args.text("id"));
                    return session ? types::to_json(*session) : shell::Json(nullptr);
                  }});
}

} // namespace agent
