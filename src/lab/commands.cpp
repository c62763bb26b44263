#include "lab/commands.h"

#include "core/dispatcher.h"
#include "core/state.h"
#include "lab/results.h"
#include "store/settings.h"

namespace lab {

void register_commands(shell::Dispatcher& dispatcher) {
  using shell::Kind;
  dispatcher.add({.name = "lab_snapshot",
                  .params = {shell::state_param<state::AppState>()},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    Json results = Json::object();
                    for (const auto& [model, result] : load_results(ctx.app()))
                      results[model] = probe::to_json(result);
                    Json history = Json::array();
                    for (const auto& entry : load_history(ctx.app()))
                      history.push_back(to_json(entry));
                    return Json{{"results", std::move(results)}, {"history", std::move(history)}};
                  }});
  dispatcher.add({.name = "lab_clear",
                  .params = {shell::state_param<state::AppState>()},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    auto& db = *ctx.app().db;
                    if (auto r = store::set_setting_value(db, kResultsKey, Json::object()); !r)
                      return std::unexpected(std::move(r.error()));
                    if (auto r = store::set_setting_value(db, kHistoryKey, Json::array()); !r)
                      return std::unexpected(std::move(r.error()));
                    return Json(nullptr);
                  }});
  dispatcher.add({.name = "lab_best_agent_model",
                  .params = {shell::state_param<state::AppState>(),
                             {.key = "names", .kind = Kind::TextList},
                             {.key = "preferred", .kind = Kind::TextList}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    auto names = ctx.args.text_list("names");
                    auto preferred = ctx.args.text_list("preferred");
                    auto best = best_agent_model(load_results(ctx.app()), preferred, names);
                    return best ? Json(*best) : Json(nullptr);
                  }});
}

} // namespace lab
