/*
 * Runs agent arenas behind dispatcher commands. Starting one checks the request, takes the single
 * running slot, prepares the folders and hands the run to a background task, which reports over
 * the caller's channel and saves through the database hook. The other commands read saved arenas
 * and diffs, accept or discard a result, or raise the stop flag through the same `busy` object
 * that holds the slot.
 */
#include "arena_agents/commands/commands.h"

#include <cstdio>

#include <fmt/format.h>

#include "agent/registry.h"
#include "arena_agents/address.h"
#include "arena_agents/runner.h"
#include "arena_agents/store.h"
#include "bounded/bounded.h"
#include "core/dispatcher.h"
#include "core/rt.h"
#include "core/state.h"
#include "evals/commands/commands.h"
#include "store/clock.h"
#include "store/db.h"
#include "store/settings.h"
#include "text/text.h"
#include "usage/providers.h"

namespace arena_agents {
namespace {

using shell::Json;
using shell::Kind;
namespace fs = std::filesystem;

// The configured providers' ids whose address is this machine, read once.
std::function<bool(const std::string&)> local_providers(state::AppState& app) {
  // Settings that can't be read leave this list empty, and then no provider counts as local.
  std::vector<std::string> local;
  if (auto providers = usage::read_providers(store::setting(*app.db, usage::kProvidersKey)))
    for (const auto& p : *providers)
      if (host_is_local(p.base_url)) local.push_back(p.id);
  // The list is captured by value, so the hook outlives this call and a running arena doesn't
  // notice later changes to the settings.
  return [local](const std::string& id) {
    return std::find(local.begin(), local.end(), id) != local.end();
  };
}

// The hooks are used by the background task after the command has returned. They therefore capture
// the app state and the runtime by reference but not `ctx`, and those two must outlive the run.
runner::Hooks arena_hooks(shell::Context& ctx) {
  auto& app = ctx.app();
  auto& runtime = ctx.runtime;
  const auto agent = evals::agent_hooks(ctx.registry, runtime);
  const auto& timing = evals::runner::timing_for_tests();
  runner::Hooks hooks{
      .start_session = agent.start,
      .usage_rows = agent.usage,
      .save =
          [&app](const Arena& arena) {
            // The lock is held for this one save only. A failed save is reported on stderr and not
            // passed to the runner, since the hook returns nothing.
            auto db = app.db->lock();
            if (auto saved = save_arena(db.conn(), arena); !saved)
              std::fputs(
                  fmt::format("[corvanthis] saving the arena failed: {}\n", saved.error()).c_str(),
                  stderr);
          },
      .provider_is_local = local_providers(app),
      .blocking =
          [&runtime](const std::function<void()>& work) { runtime.run_blocking([&] { work(); }); }};
  hooks.stop_grace = timing.grace;
  hooks.poll = timing.poll;
  return hooks;
}

// The order matters: a bad request is refused before it can occupy the slot, and the slot is taken
// before any folder work, so a second request is turned away before it prepares anything.
shell::Result start(shell::Context& ctx) {
  const auto& request = ctx.args.record<runner::ArenaRequest>("req");
  if (auto invalid = runner::validate(request)) return std::unexpected(std::move(*invalid));
  auto& app = ctx.app();
  const std::string id = store::new_uuid();
  // Shared between the slot, through which the stop command reaches it by arena id, and the task,
  // which hands it to the runner; the flag lives as long as either needs it.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto slot = evals::runner::Slot::take(ctx.state<runner::State>().busy, id, stop);
  if (!slot)
    return std::unexpected(
        std::string("An arena is already running. Stop it or wait for it to finish."));
  // Git and folder work stay off the runtime's task threads.
  auto prepared =
      ctx.runtime.run_blocking([&]() -> std::expected<std::pair<Arena, fs::path>, std::string> {
        auto folder = runner::work_dir(app.data_dir);
        if (!folder) return std::unexpected(std::move(folder.error()));
        auto arena = runner::prepare(request, id, *folder);
        if (!arena) return std::unexpected(std::move(arena.error()));
        return std::pair{std::move(*arena), *folder};
      });
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  store::log(*app.db, "info", "arena",
             fmt::format("Agent arena started: {} contenders on {}",
                         prepared->first.contenders.size(), prepared->first.project_root));
  auto hooks = arena_hooks(ctx);
  hooks.time_limit = runner::time_limit(request.timeout_min);
  const shell::Channel channel = ctx.args.channel("onEvent");
  // The shared pointer lets the task be copied even if a slot can only be moved, and the optional
  // inside lets the task give the slot up at a chosen moment.
  auto held = std::make_shared<std::optional<evals::runner::Slot>>(std::move(slot));
  auto task = [arena = std::move(prepared->first), folder = prepared->second, hooks, channel, stop,
               held, &app]() mutable {
    const auto sink = [channel](const Arena& record) {
      channel.send(Json{{"type", "update"}, {"arena", to_json(record)}});
    };
    Arena final_record = runner::run_arena(std::move(arena), folder, hooks, sink, *stop);
    channel.send(Json{{"type", "finished"}, {"arena", to_json(final_record)}});
    store::log(*app.db, "info", "arena", fmt::format("Agent arena {}", final_record.state));
    // Comes after the final event and the log line, and doesn't wait for the last copy of the task
    // to be destroyed.
    held->reset();
  };
  // When the runtime refuses the task, nothing is sent on the channel and this error is the only
  // answer.
  if (!ctx.runtime.spawn_blocking(std::move(task)))
    return std::unexpected(std::string("The program is shutting down."));
  // The reply only means that the run was handed over; its progress and end arrive on the channel,
  // and the first update may come before this id.
  return Json(id);
}

runner::Decider decider(shell::Context& ctx) {
  auto& app = ctx.app();
  return {.state = ctx.state<runner::State>(),
          .db = *app.db,
          .data_dir = app.data_dir,
          .live = [&app](const std::string& run_id) {
            // A missing registry is turned into an error like an unknown run, and both count as
            // not live. A session that is found counts as live until its `finished` flag is set.
            auto session = app.agents ? app.agents->get(run_id)
                                      : std::expected<std::shared_ptr<agent::Session>, std::string>(
                                            std::unexpected(""));
            return session && !(*session)->finished.load();
          }};
}

shell::Result answer(std::expected<Arena, std::string> arena) {
  if (!arena) return std::unexpected(std::move(arena.error()));
  return to_json(*arena);
}

shell::Result saved_diff(state::AppState& app, const std::string& id, std::uint64_t n) {
  auto folder = runner::work_dir(app.data_dir);
  if (!folder) return std::unexpected(std::move(folder.error()));
  const std::string none = "There is no saved diff for this contender.";
  // The id becomes part of a file path, where a slash or a dot name could lead to another folder.
  // An id such as "../x" gets the same answer as a diff that doesn't exist.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos)
    return std::unexpected(none);
  auto bytes = bounded::read(patch_path(*folder, id, n), {.cap = bounded::kText});
  if (!bytes) return std::unexpected(none);
  // A diff can carry bytes of any encoding, while a JSON string has to be UTF-8.
  return Json(text::valid_utf8(*bytes));
}

} // namespace

// The commands that may work on files or folders are marked to run as tasks; listing, fetching one
// arena and stopping are not.
void register_commands(shell::Dispatcher& dispatcher) {
  const auto app = shell::state_param<state::AppState>();
  const auto arenas = shell::state_param<runner::State>("arenaState");
  dispatcher.add({.name = "agent_arena_start",
                  .runs = shell::Runs::Task,
                  .params = {app,
                             arenas,
                             shell::record_param<runner::ArenaRequest>("req"),
                             {.key = "onEvent", .kind = Kind::Channel}},
                  .body = start});
  dispatcher.add({.name = "agent_arena_list",
                  .params = {app},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    ReadArenas read;
                    {
                      // The inner scope releases the database before the JSON is built, so a long
                      // list doesn't hold up other users of the connection.
                      auto db = ctx.app().db->lock();
                      read = read_arenas(db.conn());
                    }
                    Json out = Json::array();
                    for (const auto& arena : read.arenas)
                      out.push_back(to_json(arena));
                    return out;
                  }});
  dispatcher.add({.name = "agent_arena_get",
                  .params = {app, {.key = "id"}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    std::optional<Arena> arena;
                    {
                      auto db = ctx.app().db->lock();
                      arena = get_arena(db.conn(), ctx.args.text("id"));
                    }
                    // An unknown id is answered with null and not with an error.
                    return arena ? to_json(*arena) : Json(nullptr);
                  }});
  dispatcher.add({.name = "agent_arena_diff",
                  .runs = shell::Runs::Task,
                  .params = {app, {.key = "id"}, {.key = "n", .kind = Kind::Uint64}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    return saved_diff(ctx.app(), ctx.args.text("id"), ctx.args.uint64("n"));
                  }});
  dispatcher.add({.name = "agent_arena_accept",
                  .runs = shell::Runs::Task,
                  .params = {app, arenas, {.key = "id"}, {.key = "n", .kind = Kind::Uint64}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    return answer(
                        runner::accept(decider(ctx), ctx.args.text("id"), ctx.args.uint64("n")));
                  }});
  dispatcher.add({.name = "agent_arena_discard",
                  .runs = shell::Runs::Task,
                  .params = {app, arenas, {.key = "id"}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    return answer(runner::discard(decider(ctx), ctx.args.text("id")));
                  }});
  dispatcher.add({.name = "agent_arena_stop",
                  .params = {arenas, {.key = "id"}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    // This only asks for a stop, and the reply is null whether or not that arena
                    // is running. The run's "finished" event tells when it has really ended.
                    ctx.state<runner::State>().busy->stop(ctx.args.text("id"));
                    return Json(nullptr);
                  }});
}

} // namespace arena_agents
