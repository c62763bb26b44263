/*
 * Registers the lab's commands with the dispatcher: probe runs, the arena and its log, idea
 * generation, and the stored probe results. register_commands is the entry point and calls the
 * three grouped helpers. A command body takes its arguments from the context, calls into the lab
 * and returns JSON or the error sentence it was given. Commands that stream send events through
 * the "onEvent" channel while they run and reply with null, so their output is in the events. A
 * cancel command reaches a run through the application state and must be given the id the run was
 * started with.
 */
#include "lab/commands.h"

#include "core/dispatcher.h"
#include "core/state.h"
#include "lab/arena.h"
#include "lab/arena_log.h"
#include "lab/ideas.h"
#include "lab/probe.h"
#include "lab/results.h"
#include "lab/state.h"
#include "ollama/cancel.h"
#include "store/settings.h"
#include "types/record.h"

namespace lab {
namespace {

using LockedPicks = std::vector<std::optional<std::string>>;

// An array whose elements are texts or null.
shell::Param locked_param() {
  // The custom reader turns the JSON into LockedPicks before the body of "idea_roll" sees it, so a
  // malformed list is refused without rolling.
  return {.key = "locked",
          .kind = shell::Kind::Record,
          .optional = true,
          .reader = [](const Json& value) -> std::expected<std::any, std::string> {
            if (!value.is_array())
              return std::unexpected(types::record::invalid_type(value, "a sequence"));
            LockedPicks picks;
            for (const Json& element : value) {
              if (element.is_null()) {
                // A null keeps its place as an empty pick: ["x", null, "y"] becomes three entries,
                // so positions still line up with the caller's array.
                picks.emplace_back();
              } else if (element.is_string()) {
                picks.emplace_back(element.get<std::string>());
              } else {
                // One element of another type refuses the whole list; nothing is skipped, as that
                // would shift the later positions.
                return std::unexpected(types::record::invalid_type(element, "a string"));
              }
            }
            // A std::any gives its value back only as the exact type stored, so this must remain
            // the LockedPicks that "idea_roll" asks for.
            return std::any(std::move(picks));
          }};
}

void register_probe_commands(shell::Dispatcher& dispatcher) {
  const auto state = shell::state_param<state::AppState>();
  dispatcher.add({.name = "lab_run",
                  .runs = shell::Runs::Task,
                  .params = {state,
                             {.key = "runId"},
                             {.key = "models", .kind = shell::Kind::TextList},
                             {.key = "onEvent", .kind = shell::Kind::Channel}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    const shell::Channel& channel = ctx.args.channel("onEvent");
                    const auto models = ctx.args.text_list("models");
                    // The lambda holds the channel by reference, so run_probes must not keep it
                    // beyond this call.
                    run_probes(ctx.app(), ctx.args.text("runId"), models,
                               [&](const LabEvent& event) { channel.send(to_json(event)); });
                    return nullptr;
                  }});
  dispatcher.add({.name = "lab_cancel",
                  .params = {state, {.key = "runId"}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    // Raises only the run's flag. Arena runs sit in the same registry, but their
                    // chats also have keys of their own, which is why "arena_cancel" exists.
                    state_of(ctx.app()).stop(ctx.args.text("runId"));
                    return nullptr;
                  }});
}

void register_arena_commands(shell::Dispatcher& dispatcher) {
  const auto state = shell::state_param<state::AppState>();
  dispatcher.add({.name = "arena_run",
                  .runs = shell::Runs::Task,
                  .params = {state,
                             {.key = "runId"},
                             {.key = "models", .kind = shell::Kind::TextList},
                             {.key = "prompt"},
                             {.key = "onEvent", .kind = shell::Kind::Channel}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    const std::string& prompt = ctx.args.text("prompt");
                    // Checked before the channel is touched, so a refused request fails as the
                    // command's own error and sends no events. The run then uses the trimmed list
                    // returned here, not the raw argument, while the prompt is passed on as typed.
                    auto models = arena::validate(prompt, ctx.args.text_list("models"));
                    if (!models) return std::unexpected(std::move(models.error()));
                    const shell::Channel& channel = ctx.args.channel("onEvent");
                    arena::arena_run(ctx.app(), ctx.args.text("runId"), *models, prompt,
                                     [&](const arena::ArenaEvent& event) {
                                       channel.send(arena::to_json(event));
                                     });
                    // A contender's failure arrives as an "error" event, so the command itself
                    // still succeeds with null.
                    return nullptr;
                  }});
  dispatcher.add({.name = "arena_cancel",
                  .params = {state, {.key = "runId"}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    arena::cancel(ctx.app(), ctx.args.text("runId"));
                    return nullptr;
                  }});
  dispatcher.add(
      {.name = "arena_log", .params = {state}, .body = [](shell::Context& ctx) -> shell::Result {
         // Has no error path: a log that cannot be read is returned as an empty list.
         return arena::to_json(arena::load_log(ctx.app()));
       }});
  dispatcher.add({.name = "arena_log_save",
                  .params = {state, shell::record_param<arena::ArenaRecord>("record")},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    // Replies with the complete list after the change, already cut to the limit,
                    // so the caller can replace its copy without a second request.
                    auto log = arena::save_record(ctx.app(),
                                                  ctx.args.record<arena::ArenaRecord>("record"));
                    if (!log) return std::unexpected(std::move(log.error()));
                    return arena::to_json(*log);
                  }});
  dispatcher.add({.name = "arena_log_delete",
                  .params = {state, {.key = "id", .optional = true}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    // Leaving out "id" deletes every record, so a caller that means to remove one
                    // must make sure the id is present.
                    auto log = arena::delete_records(ctx.app(), ctx.args.opt_text("id"));
                    if (!log) return std::unexpected(std::move(log.error()));
                    return arena::to_json(*log);
                  }});
}

void register_idea_commands(shell::Dispatcher& dispatcher) {
  const auto state = shell::state_param<state::AppState>();
  // Takes no parameters, not even the application state, since it only reports the reels.
  dispatcher.add({.name = "idea_reels", .body = [](shell::Context&) -> shell::Result {
                    Json reels = Json::array();
                    for (const auto& reel : ideas::reels())
                      reels.push_back(Json(std::vector<std::string>(reel.begin(), reel.end())));
                    // Braced pairs that each begin with a string become a JSON object, here with
                    // the keys "names" and "reels". Without that leading string the same braces
                    // would make an array.
                    return Json{{"names", ideas::kReelNames}, {"reels", std::move(reels)}};
                  }});
  dispatcher.add({.name = "idea_roll",
                  .params = {{.key = "seed", .optional = true}, locked_param()},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    // The pointer is null when "locked" was not given, and an empty list then
                    // stands for no locked picks.
                    const auto* locked = ctx.args.opt_record<LockedPicks>("locked");
                    auto rolled =
                        ideas::roll(ctx.args.opt_text("seed"), locked ? *locked : LockedPicks{});
                    if (!rolled) return std::unexpected(std::move(rolled.error()));
                    return ideas::to_json(*rolled);
                  }});
  dispatcher.add({.name = "idea_generate",
                  .runs = shell::Runs::Task,
                  .params = {state,
                             {.key = "genId"},
                             shell::record_param<ideas::IdeaRequest>("req"),
                             {.key = "onEvent", .kind = shell::Kind::Channel}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    const shell::Channel& channel = ctx.args.channel("onEvent");
                    // Generation forwards chat events in their own JSON form, unlike the arena,
                    // which translates them first. An error returned here becomes the command's
                    // error, whatever events were already sent.
                    auto generated = ideas::generate(ctx.app(), ctx.args.text("genId"),
                                                     ctx.args.record<ideas::IdeaRequest>("req"),
                                                     [&](const types::ChatEvent& event) {
                                                       channel.send(types::to_json(event));
                                                     });
                    if (!generated) return std::unexpected(std::move(generated.error()));
                    return nullptr;
                  }});
  dispatcher.add({.name = "idea_cancel",
                  .params = {state, {.key = "genId"}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    // Raises a chat cancel key derived from "genId" instead of a flag in the lab's
                    // registry, so "lab_cancel" with the same id would not set this key.
                    ollama::set_cancel(ctx.app(), ideas::idea_key(ctx.args.text("genId")));
                    return nullptr;
                  }});
}

} // namespace

void register_commands(shell::Dispatcher& dispatcher) {
  using shell::Kind;
  dispatcher.add({.name = "lab_snapshot",
                  .params = {shell::state_param<state::AppState>()},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    // Starts as an explicit object, because a default Json is null: with nothing
                    // stored the reply holds {} here, and likewise [] for the history.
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
                    // Empties the settings by writing {} and [], the same shapes "lab_snapshot"
                    // reports when nothing is stored. The results go first, so an error from the
                    // history write comes back with the results already cleared. The arena log is
                    // a separate setting and is left alone.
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
                    // The preferred list goes before the names, the reverse of the parameter order
                    // above. Both have the same type, so the compiler would not notice a swap.
                    auto best = best_agent_model(load_results(ctx.app()), preferred, names);
                    // Null tells the caller that no model was chosen; it is a normal reply, not an
                    // error.
                    return best ? Json(*best) : Json(nullptr);
                  }});
  register_probe_commands(dispatcher);
  register_arena_commands(dispatcher);
  register_idea_commands(dispatcher);
}

} // namespace lab
