/*
 * Registers three commands that turn a dispatcher call into a call on the model-list functions and
 * their outcome into JSON. Each body takes the app state and any "id" argument from the context,
 * so the lambdas capture nothing. A function's error text becomes the command's error unchanged,
 * while the merged listing has no error path.
 */
#include "providers/lists/commands.h"

#include "core/dispatcher.h"
#include "providers/lists/models.h"

namespace providers {

void register_model_commands(shell::Dispatcher& dispatcher) {
  using shell::Context;
  using shell::Result;
  const shell::Param app = shell::state_param<state::AppState>();
  const shell::Param id{.key = "id", .kind = shell::Kind::Text};

  dispatcher.add({.name = "test_provider",
                  .runs = shell::Runs::Task,
                  .params = {app, id},
                  .body = [](Context& ctx) -> Result {
                    auto test = test_provider(ctx.app(), ctx.args.text("id"));
                    if (!test) return std::unexpected(std::move(test.error()));
                    // A test that ran and failed also lands here, as a result carrying its error;
                    // only an unknown id takes the branch above.
                    return to_json(*test);
                  }});
  dispatcher.add({.name = "provider_models",
                  .runs = shell::Runs::Task,
                  .params = {app, id},
                  .body = [](Context& ctx) -> Result {
                    auto ids = provider_models(ctx.app(), ctx.args.text("id"));
                    if (!ids) return std::unexpected(std::move(ids.error()));
                    return Json(*ids);
                  }});
  dispatcher.add({.name = "list_all_models",
                  .runs = shell::Runs::Task,
                  .params = {app},
                  .body = [](Context& ctx) -> Result {
                    Json rows = Json::array();
                    for (const auto& row : list_all_models_core(ctx.app()))
                      rows.push_back(to_json(row));
                    return rows;
                  }});
}

} // namespace providers
