/*
 * Answers the editor's flow requests: a command reads its arguments from a Context, hands the work
 * to the file, history, runner or drafting code, and returns JSON or an error sentence. Commands
 * with nothing to report answer null. Saved flows, templates and the autosave live in files below
 * the data folder. Runs share one `active_flow` slot behind a mutex: `run` claims it and `stop`
 * looks the run up there by id. Drafting has its own global cancel flag instead.
 * `register_commands` puts all of these on a dispatcher, in three groups plus `flow_validate`.
 */
#include "flows/commands.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/dispatcher.h"
#include "core/rt.h"
#include "core/state.h"
#include "flows/describe.h"
#include "flows/files.h"
#include "flows/host.h"
#include "flows/model.h"
#include "flows/runner/decisions.h"
#include "flows/runner/exec.h"
#include "flows/runner/run.h"
#include "store/clock.h"
#include "store/db.h"
#include "store/settings.h"
#include "text/text.h"
#include "ziruvevir/entry.h"

namespace flows {
namespace {

namespace fs = std::filesystem;
using shell::Context;
using shell::Json;
using shell::Kind;
using shell::Result;

// `current.json`, the autosave, sits directly in this folder; `saved` and `templates` are
// subfolders of it.
fs::path flows_folder(const Context& ctx) {
  return ctx.app().data_dir / "flows";
}

// `{folder}/{file}.json` once `file` passes the file-name check.
std::expected<fs::path, std::string> named_file(const Context& ctx, std::string_view folder) {
  const std::string& file = ctx.args.text("file");
  // The check comes before the join, so a name it refuses never becomes part of a path. The suffix
  // is added here, which means callers pass `demo`, not `demo.json`.
  if (auto checked = files::check_file(file); !checked) return std::unexpected(checked.error());
  return flows_folder(ctx) / folder / (file + ".json");
}

// Shared by the two delete commands. `folder` selects the subfolder and `what` is only the noun
// used in the error sentence.
Result remove_named(const Context& ctx, std::string_view folder, std::string_view what) {
  auto path = named_file(ctx, folder);
  if (!path) return std::unexpected(std::move(path.error()));
  std::error_code ec;
  // `fs::remove` returns false without setting `ec` when the file was not there. That case is
  // turned into an error here, so deleting the same file twice reports a failure the second time.
  if (!fs::remove(*path, ec) && !ec)
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) return std::unexpected(fmt::format("Could not delete the {}: {}", what, ec.message()));
  return Json(nullptr);
}

Json flow_json(const model::Flow& flow) {
  return model::to_json(flow);
}

// Starts from an explicit array so that an empty vector answers `[]` and not null.
template <class T> Json list_json(const std::vector<T>& items) {
  Json list = Json::array();
  for (const T& item : items)
    list.push_back(files::to_json(item));
  return list;
}

// Writes a flow into `saved`. A conflict with another saved flow stops the save unless `overwrite`
// is given as true; leaving the argument out counts as false. `openedFrom` goes into both the
// conflict test and the choice of file name, so the two must keep receiving the same value.
Result save(Context& ctx) {
  const auto& flow = ctx.args.record<model::Flow>("flow");
  const fs::path folder = flows_folder(ctx);
  auto conflict = files::save_conflict(folder, flow.name, ctx.args.opt_text("openedFrom"));
  if (conflict && !ctx.args.opt_boolean("overwrite").value_or(false))
    return std::unexpected(fmt::format("A different saved flow is already named \"{}\". "
                                       "Choose another name, or confirm the overwrite.",
                                       conflict->name));
  const std::string safe = files::save_stem(flow.name, ctx.args.opt_text("openedFrom"));
  const fs::path path = folder / "saved" / (safe + ".json");
  if (auto written = files::write_atomic(path, model::write_indented(flow)); !written)
    return std::unexpected(std::move(written.error()));
  store::log(*ctx.app().db, "info", "flows", fmt::format("Saved flow {}", flow.name));
  // `file` is the stem without `.json`, the form `flow_load` and `flow_delete_saved` expect back.
  // The modification time is read after the write, so it belongs to the file just written.
  return files::to_json(files::SavedFlow{.file = safe,
                                         .name = flow.name,
                                         .nodes = flow.nodes.size(),
                                         .updated_at = files::modified(path)});
}

// Stores a flow as a user template. Name and flow are checked before anything is written: a name
// of only spaces is refused, and so is a flow without nodes.
Result save_template(Context& ctx) {
  const std::string name(text::trim(ctx.args.text("name")));
  if (name.empty()) return std::unexpected(std::string("Give the template a name."));
  // A copy, unlike the reference in `save`, because the flow is renamed to the template's name and
  // then moved from.
  model::Flow flow = ctx.args.record<model::Flow>("flow");
  if (flow.nodes.empty()) return std::unexpected(std::string("The flow is empty."));
  const std::string safe = files::safe_name(name, "template");
  flow.name = name;
  files::TemplateFile file{.name = name,
                           .blurb = std::string(text::trim(ctx.args.text("blurb"))),
                           .flow = std::move(flow)};
  const fs::path path = flows_folder(ctx) / "templates" / (safe + ".json");
  if (auto written = files::write_atomic(path, types::dump_indented(files::to_json(file)));
      !written)
    return std::unexpected(std::move(written.error()));
  // Moves the parts out of `file`, so this has to stay after the write above, which serializes it.
  // The id is the stem with `user.` in front, while `file` is the bare stem that
  // `flow_template_delete` takes.
  return files::to_json(files::TemplateInfo{.id = "user." + safe,
                                            .name = std::move(file.name),
                                            .blurb = std::move(file.blurb),
                                            .category = "MINE",
                                            .file = safe,
                                            .flow = std::move(file.flow)});
}

// `app` and `flow` are parameter descriptions reused by several commands below; inside the bodies,
// `flow` names the actual record or the flow read from disk.
void register_files(shell::Dispatcher& d) {
  const auto app = shell::state_param<state::AppState>();
  const auto flow = shell::record_param<model::Flow>("flow");
  d.add({.name = "flow_autosave_get", .params = {app}, .body = [](Context& ctx) -> Result {
           // Any failure to read the autosave answers null, so a first start without the file is
           // not an error. `flow_load` differs: there the read error goes back to the caller.
           auto flow = files::read_flow(flows_folder(ctx) / "current.json");
           return flow ? flow_json(*flow) : Json(nullptr);
         }});
  d.add({.name = "flow_autosave_set", .params = {app, flow}, .body = [](Context& ctx) -> Result {
           const auto& flow = ctx.args.record<model::Flow>("flow");
           auto written =
               files::write_atomic(flows_folder(ctx) / "current.json", model::write_compact(flow));
           if (!written) return std::unexpected(std::move(written.error()));
           return Json(nullptr);
         }});
  d.add({.name = "flow_saved_list", .params = {app}, .body = [](Context& ctx) -> Result {
           return list_json(files::list_saved(flows_folder(ctx) / "saved"));
         }});
  // Runs the same conflict test as `save` without writing, so the editor can ask about an
  // overwrite first. It answers the conflicting saved flow, or null when the name is free.
  d.add({.name = "flow_save_check",
         .params = {app, flow, {.key = "openedFrom", .optional = true}},
         .body = [](Context& ctx) -> Result {
           auto conflict =
               files::save_conflict(flows_folder(ctx), ctx.args.record<model::Flow>("flow").name,
                                    ctx.args.opt_text("openedFrom"));
           return conflict ? files::to_json(*conflict) : Json(nullptr);
         }});
  d.add({.name = "flow_save",
         .params = {app,
                    flow,
                    {.key = "openedFrom", .optional = true},
                    {.key = "overwrite", .kind = Kind::Boolean, .optional = true}},
         .body = save});
  d.add({.name = "flow_load", .params = {app, {.key = "file"}}, .body = [](Context& ctx) -> Result {
           auto path = named_file(ctx, "saved");
           if (!path) return std::unexpected(std::move(path.error()));
           auto flow = files::read_flow(*path);
           if (!flow) return std::unexpected(std::move(flow.error()));
           return flow_json(*flow);
         }});
  d.add({.name = "flow_delete_saved", .params = {app, {.key = "file"}}, .body = [](Context& ctx) {
           return remove_named(ctx, "saved", "flow");
         }});
  d.add({.name = "flow_templates", .params = {app}, .body = [](Context& ctx) -> Result {
           // Built-in templates come first and the user's own are appended to the same array.
           Json list = list_json(files::builtin_templates());
           for (const auto& info : files::list_user_templates(flows_folder(ctx) / "templates"))
             list.push_back(files::to_json(info));
           return list;
         }});
  d.add({.name = "flow_template_save",
         .params = {app, {.key = "name"}, {.key = "blurb"}, flow},
         .body = save_template});
  d.add({.name = "flow_template_delete",
         .params = {app, {.key = "file"}},
         .body = [](Context& ctx) { return remove_named(ctx, "templates", "template"); }});
}

void register_history(shell::Dispatcher& d) {
  const auto app = shell::state_param<state::AppState>();
  d.add({.name = "flow_history",
         .params = {app, {.key = "limit", .kind = Kind::Uint32, .optional = true}},
         .body = [](Context& ctx) -> Result {
           // Thirty records when the caller sets no limit.
           const auto limit = static_cast<std::uint32_t>(ctx.args.opt_uint64("limit").value_or(30));
           // The guard lives until the body returns, so the connection is used only while the lock
           // is held.
           auto db = ctx.app().db->lock();
           auto records = files::history_list(db.conn(), limit);
           if (!records) return std::unexpected(std::move(records.error()));
           Json list = Json::array();
           for (const auto& record : *records)
             list.push_back(model::to_json(record));
           return list;
         }});
  d.add({.name = "flow_history_clear", .params = {app}, .body = [](Context& ctx) -> Result {
           auto db = ctx.app().db->lock();
           if (auto cleared = files::history_clear(db.conn()); !cleared)
             return std::unexpected(std::move(cleared.error()));
           return Json(nullptr);
         }});
}

// Starts a flow and answers its run id, which `flow_stop` and `flow_decide` take as `runId`. The
// steps are ordered so that an invalid flow never claims the slot, and the slot is claimed before
// anything is logged or spawned.
Result run(Context& ctx) {
  auto& app = ctx.app();
  const auto& flow = ctx.args.record<model::Flow>("flow");
  if (auto order = model::validate(flow); !order) return std::unexpected(std::move(order.error()));
  const std::string run_id = store::new_uuid();
  runner::Cancel cancel;
  {
    // The test and the claim share one lock. With two separate locks, two requests could both see
    // an empty slot and both start a run.
    std::lock_guard lock(app.active_flow->mutex);
    if (app.active_flow->run)
      return std::unexpected(std::string("A flow is already running. Stop it first."));
    // The slot keeps the id and the flag of `cancel`; `stop` compares the first and sets the
    // second.
    app.active_flow->run.emplace(run_id, cancel.flag());
  }
  store::log(*app.db, "info", "flows",
             fmt::format("Flow \"{}\" started ({} nodes)", flow.name, flow.nodes.size()));
  // Everything the run needs besides the registry and the flow. The sink captures the channel by
  // value, so sending events does not depend on this call's Context.
  runner::RunEnv env{
      .run_id = run_id,
      .host = std::make_shared<host::AppHost>(ctx.registry, ctx.runtime,
                                              host::HostOptions{.run_id = run_id}),
      .decisions = app.decisions,
      .cancel = cancel,
      .sink = std::make_shared<const runner::EventSink>(
          [channel = ctx.args.channel("onEvent")](const Json& event) { channel.send(event); })};
  // `env` and `flow` are captured by copy because the task can outlive this call and its
  // arguments. The registry is captured by reference and must therefore outlive the task.
  if (!ctx.runtime.spawn(
          [&registry = ctx.registry, env, flow] { runner::run_flow(registry, env, flow); })) {
    // The runtime took no task, so the claim made above is undone here; otherwise later runs would
    // be told that a flow is already running.
    std::lock_guard lock(app.active_flow->mutex);
    app.active_flow->run.reset();
    return std::unexpected(std::string("The program is shutting down."));
  }
  return Json(run_id);
}

// Only requests the stop: it sets the run's flag and leaves the slot filled.
Result stop(Context& ctx) {
  auto& slot = *ctx.app().active_flow;
  std::lock_guard lock(slot.mutex);
  // The id must match as well, so a late stop for an earlier run cannot end the one that is active
  // now.
  if (!slot.run || slot.run->first != ctx.args.text("runId"))
    return std::unexpected(std::string("That run is not active."));
  slot.run->second->store(true);
  return Json(nullptr);
}

// The home folder for expanding `~`, or nothing when HOME is unset or is not valid UTF-8, which
// shows as a difference from its `valid_utf8` form.
std::optional<std::string> home_folder() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  std::string text(home);
  if (text::valid_utf8(text) != text) return std::nullopt;
  return text;
}

// Drafts a flow from a description. The model is the trimmed argument if it is not blank,
// otherwise the one `ziruvevir::pick` chooses for drafting.
Result describe_flow(Context& ctx) {
  auto& app = ctx.app();
  std::string model;
  std::optional<ziruvevir::TaskKind> busy;
  if (auto given = ctx.args.opt_text("model"); given && !text::trim(*given).empty()) {
    model = std::string(text::trim(*given));
  } else {
    auto pick = ziruvevir::pick(ziruvevir::TaskKind::Draft, ziruvevir::global_mode(app),
                                ziruvevir::inventory(app));
    if (!pick)
      return std::unexpected(
          std::string("No model to draft with. Pick one, or install an Ollama model."));
    model = pick->model;
    // Set only for an automatic pick from the "free" source; a model named by the caller leaves
    // `busy` empty.
    if (pick->source == "free") busy = ziruvevir::TaskKind::Draft;
  }
  // The flag is global and stays true after a `flow_describe_cancel`, so it is cleared before each
  // draft; otherwise an old cancel would carry over.
  host::DESCRIBE_CANCEL->store(false);
  host::AppHost host(ctx.registry, ctx.runtime,
                     {.run_id = "describe-" + store::new_uuid(),
                      .source = std::string(host::kDescribeSource),
                      .busy_task = busy});
  const auto home = home_folder();
  // The optional view points into `home`, which has to stay alive until `draft` returns.
  auto drafted = describe::draft(host, home ? std::optional<std::string_view>(*home) : std::nullopt,
                                 model, ctx.args.text("description"));
  if (!drafted) {
    // The log gets the first line of the error only; the caller gets the whole text.
    store::log(
        *app.db, "warn", "flows",
        fmt::format("Describe failed with {}: {}", model, runner::first_line(drafted.error())));
    return std::unexpected(std::move(drafted.error()));
  }
  store::log(*app.db, "info", "flows",
             fmt::format("Drafted flow \"{}\" with {} ({}, {})", drafted->flow.name, model,
                         text::count_text(drafted->flow.nodes.size(), "node"),
                         text::count_text(drafted->attempts, "attempt")));
  return describe::to_json(*drafted);
}

// Running and describing are marked `Runs::Task`; stop, decide and cancel keep the default
// setting.
void register_runs(shell::Dispatcher& d) {
  const auto app = shell::state_param<state::AppState>();
  d.add({.name = "flow_run",
         .runs = shell::Runs::Task,
         .params = {app,
                    shell::record_param<model::Flow>("flow"),
                    {.key = "onEvent", .kind = Kind::Channel}},
         .body = run});
  d.add({.name = "flow_stop", .params = {app, {.key = "runId"}}, .body = stop});
  d.add({.name = "flow_decide",
         .params =
             {app, {.key = "runId"}, {.key = "nodeId"}, {.key = "allow", .kind = Kind::Boolean}},
         .body = [](Context& ctx) -> Result {
           // This is the same `decisions` object that `run` puts into the RunEnv, so the answer is
           // filed under the run and node it belongs to.
           auto resolved = ctx.app().decisions->resolve(
               ctx.args.text("runId"), ctx.args.text("nodeId"), ctx.args.boolean("allow"));
           if (!resolved) return std::unexpected(std::move(resolved.error()));
           return Json(nullptr);
         }});
  d.add({.name = "flow_describe",
         .runs = shell::Runs::Task,
         .params = {app, {.key = "description"}, {.key = "model", .optional = true}},
         .body = describe_flow});
  // Takes no parameters, not even the app state, because the flag it sets is global.
  d.add({.name = "flow_describe_cancel", .body = [](Context&) -> Result {
           host::DESCRIBE_CANCEL->store(true);
           return Json(nullptr);
         }});
}

} // namespace

void register_commands(shell::Dispatcher& dispatcher) {
  dispatcher.add({.name = "flow_validate",
                  .params = {shell::record_param<model::Flow>("flow")},
                  .body = [](Context& ctx) -> Result {
                    // The run order that validation returns is not sent back; success is just
                    // null.
                    auto order = model::validate(ctx.args.record<model::Flow>("flow"));
                    if (!order) return std::unexpected(std::move(order.error()));
                    return Json(nullptr);
                  }});
  register_files(dispatcher);
  register_history(dispatcher);
  register_runs(dispatcher);
}

} // namespace flows
