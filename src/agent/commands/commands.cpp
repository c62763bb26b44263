/*
 * Registers the agent run commands with the dispatcher, each as a name, a parameter list and a
 * body that reads its checked arguments from the context. The bodies hold little logic: they find
 * a live session in the app state or call the runner, continuation, undo or deletion code, then
 * turn the result into JSON. Failures travel back as the error string of the result. Commands that
 * start a run answer with the new run's id, and those with nothing to report answer null.
 */
#include "agent/commands/commands.h"

#include "agent/commands/continue.h"
#include "agent/commands/harnesses.h"
#include "agent/commands/undo.h"
#include "agent/registry.h"
#include "agent/runner/runner.h"
#include "agent/view.h"
#include "core/dispatcher.h"
#include "core/rt.h"
#include "core/state.h"
#include "runs/deletion/deletion.h"
#include "runs/flight/flight.h"
#include "terminal/state.h"
#include "ziruvevir/entry.h"

namespace agent {

namespace {
// Reader for the "config" parameter of agent_start. It wraps the parsed configuration in std::any,
// so the body must ask for exactly types::AgentConfig to get it back; a parse error is passed on
// before any run is started.
std::expected<std::any, std::string> read_config(const types::Json& value) {
  auto config = types::read<types::AgentConfig>(value);
  if (!config) return std::unexpected(std::move(config.error()));
  return std::any(std::move(*config));
}
} // namespace

void register_commands(shell::Dispatcher& dispatcher) {
  register_harness_commands(dispatcher);
  using shell::Kind;
  // One parameter description shared by the commands below, which reach the app state through
  // ctx.app().
  const auto app = shell::state_param<state::AppState>();
  // Starts a new run and streams its events to the caller's channel, while the command itself
  // answers with the id once the session has been started.
  dispatcher.add({.name = "agent_start",
                  .runs = shell::Runs::Task,
                  .params = {app,
                             {.key = "config", .kind = Kind::Record, .reader = read_config},
                             {.key = "onEvent", .kind = Kind::Channel}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    auto config = ctx.args.record<types::AgentConfig>("config");
                    // Has to come before the start, because the configuration is moved into the
                    // session there.
                    ziruvevir::fill_agent_model(ctx.app(), config);
                    const shell::Channel channel = ctx.args.channel("onEvent");
                    // The channel is captured by value, so the sink stays usable after this body
                    // has returned and its locals are gone.
                    auto sink = [channel](types::AgentEvent event) {
                      channel.send(types::to_json(event));
                    };
                    auto& registry = ctx.registry;
                    auto& runtime = ctx.runtime;
                    // The lambda borrows locals by reference, which holds because the body waits
                    // here for the id before it goes on.
                    auto id = runtime.run_blocking([&] {
                      return start_session_from(registry, runtime, std::move(config), sink);
                    });
                    if (!id) return std::unexpected(std::move(id.error()));
                    return shell::Json(*id);
                  }});
  // Works on sessions the registry holds; an id it does not know gives the registry's error. The
  // null answer says that the stop was asked for, not that the run has ended.
  dispatcher.add({.name = "agent_stop",
                  .params = {app, {.key = "id"}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    auto session = ctx.app().agents->get(ctx.args.text("id"));
                    if (!session) return std::unexpected(std::move(session.error()));
                    (*session)->stop();
                    return shell::Json(nullptr);
                  }});
  // Answers one pending approval of a run. Two lookups can fail, the session by "id" and then the
  // approval by "approvalId", and each returns its own error.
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
                    // Takes the id rather than a session from the registry, so undo_run decides
                    // how the run is found; its report goes back to the caller as JSON.
                    auto report = undo_run(ctx.app(), ctx.args.text("id"));
                    if (!report) return std::unexpected(std::move(report.error()));
                    return types::to_json(*report);
                  }});
  dispatcher.add(
      {.name = "agent_list", .params = {app}, .body = [](shell::Context& ctx) -> shell::Result {
         // Starts as an explicit array, so that having no runs gives [] and not null.
         shell::Json out = shell::Json::array();
         for (const auto& summary : list_all(ctx.app()))
           out.push_back(types::to_json(summary));
         return out;
       }});
  // Starting the run resolves its model, whose key may wait on the keychain.
  dispatcher.add({.name = "agent_resume",
                  .runs = shell::Runs::Task,
                  .params = {app, {.key = "id"}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    // The answer is the id of a new session that carries on the earlier run, not
                    // the id passed in, so the caller has to follow the new one.
                    auto id = resume_run(ctx.registry, ctx.runtime, ctx.args.text("id"));
                    if (!id) return std::unexpected(std::move(id.error()));
                    return shell::Json(*id);
                  }});
  // Continues a run with a new instruction, optionally under another access level, harness or
  // model. Like agent_resume it answers with the id of a new run.
  dispatcher.add({.name = "agent_follow_up",
                  .runs = shell::Runs::Task,
                  .params = {app,
                             {.key = "id"},
                             {.key = "instruction"},
                             shell::record_param<types::Access>("access", true),
                             shell::record_param<types::Harness>("harness", true),
                             {.key = "model", .optional = true}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    // These pointers are null when the caller left the argument out, and the calls
                    // below turn that into nullopt. The difference matters: an absent model keeps
                    // the current one if the harness stays the same, while a given blank model
                    // clears it.
                    const auto* access = ctx.args.opt_record<types::Access>("access");
                    const auto* harness = ctx.args.opt_record<types::Harness>("harness");
                    auto id = agent_follow_up(ctx.registry, ctx.runtime, ctx.args.text("id"),
                                              ctx.args.text("instruction"),
                                              access ? std::optional(*access) : std::nullopt,
                                              harness ? std::optional(*harness) : std::nullopt,
                                              ctx.args.opt_text("model"));
                    if (!id) return std::unexpected(std::move(id.error()));
                    return shell::Json(*id);
                  }});
  dispatcher.add({.name = "agent_flight",
                  .params = {app, {.key = "id"}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    auto flight = runs::flight::flight_in(ctx.app(), ctx.args.text("id"));
                    if (!flight) return std::unexpected(std::move(flight.error()));
                    return runs::flight::to_json(*flight);
                  }});
  // Runs as a blocking command, and "removeCopy" is a required choice, so a caller must say each
  // time whether the copy goes too.
  dispatcher.add({.name = "agent_delete",
                  .runs = shell::Runs::Blocking,
                  .params = {app, {.key = "id"}, {.key = "removeCopy", .kind = Kind::Boolean}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    // The terminal state is fetched with try_get rather than get, so delete_in is
                    // handed whatever that lookup yields and the command does not insist on a
                    // registered terminal.
                    auto deleted = runs::deletion::delete_in(
                        ctx.app(), ctx.registry.try_get<terminal::State>(), ctx.args.text("id"),
                        ctx.args.boolean("removeCopy"));
                    if (!deleted) return std::unexpected(std::move(deleted.error()));
                    return shell::Json(nullptr);
                  }});
  dispatcher.add({.name = "agent_clear_finished",
                  .runs = shell::Runs::Blocking,
                  .params = {app, {.key = "projectPath", .optional = true}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    // Without "projectPath" no project filter is passed on. The outcome is a
                    // report in JSON, and this command has no error path of its own.
                    return runs::deletion::to_json(runs::deletion::clear_finished(
                        ctx.app(), ctx.args.opt_text("projectPath")));
                  }});
  dispatcher.add({.name = "agent_get",
                  .params = {app, {.key = "id"}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    // An unknown id answers null here instead of an error, unlike agent_stop and
                    // agent_approve, so callers must test for null.
                    auto session = get_session(ctx.app(), ctx.args.text("id"));
                    return session ? types::to_json(*session) : shell::Json(nullptr);
                  }});
}

} // namespace agent
