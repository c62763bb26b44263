/*
 * Registers three task commands that take the application state, call the matching core function
 * and turn its result into JSON. A core failure is passed on as the command's own error text.
 */
#include "ollama/register.h"

#include "core/dispatcher.h"
#include "ollama/endpoint.h"
#include "types/record.h"

namespace ollama {

void register_commands(shell::Dispatcher& d) {
  const auto state = shell::state_param<state::AppState>();
  // This body has no error branch: a server that can't be reached is still a successful result,
  // with the failure inside the record.
  d.add({.name = "ollama_status",
         .runs = shell::Runs::Task,
         .params = {state},
         .body = [](shell::Context& c) -> shell::Result {
           return types::to_json(status_core(c.app()));
         }});
  d.add({.name = "list_models",
         .runs = shell::Runs::Task,
         .params = {state},
         .body = [](shell::Context& c) -> shell::Result {
           auto models = list_models_core(c.app());
           if (!models) return std::unexpected(std::move(models.error()));
           return types::record::write_value(*models);
         }});
  // Beside the state, this command takes the text argument "name", which selects the model.
  d.add({.name = "model_details",
         .runs = shell::Runs::Task,
         .params = {state, {.key = "name"}},
         .body = [](shell::Context& c) -> shell::Result {
           auto details = model_details_core(c.app(), c.args.text("name"));
           if (!details) return std::unexpected(std::move(details.error()));
           return types::to_json(*details);
         }});
}

} // namespace ollama
