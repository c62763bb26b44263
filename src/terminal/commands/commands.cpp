/*
 * Registers the terminal commands and maps their arguments onto the terminal state and its
 * sessions. Each handler first refuses a call from a window other than the main one. Opening
 * settles the working folder, has the state start a session whose events go to the caller's
 * channel, and answers with the session's id and folder. Writing and resizing find the session by
 * that id, while closing passes the id straight to the state.
 */
#include "terminal/commands/commands.h"

#include "agent/paths.h"
#include "core/dispatcher.h"
#include "core/state.h"
#include "store/db.h"
#include "terminal/state.h"
#include "threads/thread.h"

namespace terminal {
namespace {

using shell::Kind;

std::expected<void, std::string> main_window_only(const shell::Context& ctx) {
  if (ctx.call.window != "main")
    return std::unexpected(std::string("The terminal is only available in the main window."));
  return {};
}

// The run's folder, or the project's, read under the database lock.
std::expected<std::filesystem::path, std::string>
working_folder(state::AppState& app, const std::string& project, std::optional<std::string> run) {
  // An empty run id counts as no run, so the project's own folder is used and the database is not
  // locked.
  if (run && run->empty()) run.reset();
  if (!run) return agent::paths::canonical_root(project);
  // The guard lives until the return, so the whole lookup runs under the lock.
  auto db = app.db->lock();
  return threads::effective_root(db.conn(), *run, project);
}

// The body of a command on the registered session `id`, from the main window.
template <class F> shell::Handler on_session(F act) {
  return [act](shell::Context& ctx) -> shell::Result {
    if (auto ok = main_window_only(ctx); !ok) return std::unexpected(ok.error());
    auto session = ctx.state<State>().get(ctx.args.text("id"));
    if (!session) return std::unexpected(std::move(session.error()));
    if (auto done = act(ctx, **session); !done) return std::unexpected(std::move(done.error()));
    return shell::Json(nullptr);
  };
}

} // namespace

void register_commands(shell::Dispatcher& dispatcher) {
  dispatcher.add({.name = "terminal_open",
                  .runs = shell::Runs::Task,
                  .params = {shell::state_param<state::AppState>(),
                             shell::state_param<State>(),
                             {.key = "runId", .kind = Kind::Text, .optional = true},
                             {.key = "projectPath", .kind = Kind::Text},
                             {.key = "cols", .kind = Kind::Uint16},
                             {.key = "rows", .kind = Kind::Uint16},
                             {.key = "onEvent", .kind = Kind::Channel}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    if (auto ok = main_window_only(ctx); !ok) return std::unexpected(ok.error());
                    // The folder is settled before anything is started, so a bad project or run
                    // fails without leaving a shell behind.
                    auto cwd = working_folder(ctx.app(), ctx.args.text("projectPath"),
                                              ctx.args.opt_text("runId"));
                    if (!cwd) return std::unexpected(std::move(cwd.error()));
                    shell::Channel channel = ctx.args.channel("onEvent");
                    // Rows go before columns here, the reverse of the parameter list; both are
                    // plain integers, so a swap would compile unnoticed.
                    auto opened = ctx.state<State>().open(
                        *cwd, ctx.args.uint64("rows"), ctx.args.uint64("cols"),
                        [channel](const types::Json& e) { channel.send(e); },
                        ctx.args.opt_text("runId"));
                    if (!opened) return std::unexpected(std::move(opened.error()));
                    shell::Json out = shell::Json::object();
                    out["id"] = opened->id;
                    out["cwd"] = opened->cwd;
                    return out;
                  }});
  dispatcher.add({.name = "terminal_write",
                  .runs = shell::Runs::Task,
                  .params = {shell::state_param<State>(),
                             {.key = "id", .kind = Kind::Text},
                             {.key = "data", .kind = Kind::Text}},
                  .body = on_session([](shell::Context& ctx, Session& session) {
                    // Success means that the bytes were queued for the terminal, not that the
                    // program has read them.
                    return session.write(ctx.args.text("data"));
                  })});
  dispatcher.add({.name = "terminal_resize",
                  .runs = shell::Runs::Task,
                  .params = {shell::state_param<State>(),
                             {.key = "id", .kind = Kind::Text},
                             {.key = "cols", .kind = Kind::Uint16},
                             {.key = "rows", .kind = Kind::Uint16}},
                  .body = on_session([](shell::Context& ctx, Session& session) {
                    // The session clamps both values to 2 to 1000, so a hidden view that reports 0
                    // columns still gives the terminal 2.
                    return session.resize(std::uint16_t(ctx.args.uint64("rows")),
                                          std::uint16_t(ctx.args.uint64("cols")));
                  })});
  dispatcher.add({.name = "terminal_close",
                  .runs = shell::Runs::Task,
                  .params = {shell::state_param<State>(), {.key = "id", .kind = Kind::Text}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    if (auto ok = main_window_only(ctx); !ok) return std::unexpected(ok.error());
                    // There is no lookup first, so an unknown id does not produce the lookup error
                    // that writing and resizing give.
                    ctx.state<State>().close(ctx.args.text("id"));
                    return shell::Json(nullptr);
                  }});
}

} // namespace terminal
