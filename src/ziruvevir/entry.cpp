/*
 * Joins the stored settings and the inventory to the pick functions for the rest of the program.
 * `effective_mode` settles which mode counts for a kind of work, and `auto_pick` and
 * `local_only_error` act on it. `fill_agent_model` and the `ziruvevir_pick` command can also be
 * told a mode directly. Settings are read through `app.db`, which must be set before these calls.
 */
#include "ziruvevir/entry.h"

#include <algorithm>

#include <fmt/format.h>

#include "arena_agents/address.h"
#include "core/dispatcher.h"
#include "core/state.h"
#include "ollama/endpoint.h"
#include "store/settings.h"
#include "text/text.h"

namespace ziruvevir {
namespace {

// A setting that is not stored is passed on as a null pointer.
ApSettings read_settings(state::AppState& app) {
  auto modes = store::setting(*app.db, kTaskModesKey);
  auto cfgs = store::setting(*app.db, kModeCfgKey);
  return ApSettings::from_values(modes ? &*modes : nullptr, cfgs ? &*cfgs : nullptr);
}

} // namespace

Mode global_mode(state::AppState& app) {
  auto value = store::setting(*app.db, kModeKey);
  if (!value || !value->is_string()) return Mode::Manual;
  return Mode::parse(value->get_ref<const std::string&>());
}

std::optional<Mode> effective_mode(state::AppState& app, TaskKind kind) {
  const Mode global = global_mode(app);
  const ApSettings settings = read_settings(app);
  const auto& setting = settings.task(kind);
  // There are three outcomes: no entry for the kind gives the global mode, an entry with a mode
  // gives that mode, and an entry without one gives nothing.
  if (!setting) return global;
  return setting->mode;
}

std::optional<ModelPick> auto_pick(state::AppState& app, TaskKind kind) {
  // An empty result differs from Manual, so a kind with a pinned model goes on to `pick` even when
  // the global mode is Manual.
  if (effective_mode(app, kind) == Mode::Manual) return std::nullopt;
  const Mode global = global_mode(app);
  return pick(kind, global, inventory(app));
}

// A run with another harness or a model already named is left untouched. `auto_mode` "free" or
// "local" goes straight to that mode, so it works even when the global mode is Manual; any other
// value follows the settings.
void fill_agent_model(state::AppState& app, types::AgentConfig& config) {
  if (config.harness != types::Harness::Vessric || !text::trim(config.model).empty()) return;
  std::optional<ModelPick> chosen;
  if (config.auto_mode == "free" || config.auto_mode == "local")
    chosen = pick_mode(TaskKind::Agent, *config.auto_mode == "free" ? Mode::Free : Mode::Local,
                       inventory(app));
  else
    chosen = auto_pick(app, TaskKind::Agent);
  // Without a pick the model stays blank and `auto_free` keeps its value.
  if (!chosen) return;
  config.model = std::move(chosen->model);
  config.auto_free = chosen->source == "free";
}

// This does not look for a model itself. In Local mode it returns the text every time, so call it
// only after a pick came back empty.
std::optional<std::string> local_only_error(state::AppState& app, TaskKind kind) {
  if (effective_mode(app, kind) != Mode::Local) return std::nullopt;
  std::string note;
  if (auto endpoint = ollama::endpoint(app); endpoint && !arena_agents::host_is_local(*endpoint))
    note = fmt::format(" Ollama points at another computer ({}), so its models are not counted "
                       "as local.",
                       arena_agents::url_host(*endpoint));
  return fmt::format("Ziruvevir is on Local and no local model qualifies for {}. Run the Model "
                     "Lab or pick a model.{}",
                     kind == TaskKind::Chat ? "chat" : "agents", note);
}

void register_commands(shell::Dispatcher& dispatcher) {
  dispatcher.add({.name = "ziruvevir_pick",
                  .runs = shell::Runs::Task,
                  .params = {shell::state_param<state::AppState>(),
                             {.key = "task", .kind = shell::Kind::Text},
                             {.key = "mode", .kind = shell::Kind::Text, .optional = true},
                             {.key = "explain", .kind = shell::Kind::Boolean, .optional = true}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    auto& app = ctx.app();
                    const std::string task(text::trim(ctx.args.text("task")));
                    auto kind = kind_from_name(task);
                    if (!kind)
                      return std::unexpected(fmt::format(
                          "Unknown autopilot task \"{}\" (chat, agent or draft).", task));
                    // The pick and the explanation share one inventory, so the reasons describe
                    // the same models the pick saw.
                    const Inventory inv = inventory(app);
                    auto mode = ctx.args.opt_text("mode");
                    auto chosen = mode ? pick_mode(*kind, Mode::parse(*mode), inv)
                                       : pick(*kind, global_mode(app), inv);
                    if (chosen) return to_json(*chosen);
                    // Without `explain`, an empty pick is a plain null; with it, the result is an
                    // object whose `model` is null and whose `why` holds the sentence.
                    if (!ctx.args.opt_boolean("explain").value_or(false)) return Json(nullptr);
                    // Pins always pick, so the mode that ran is the override or the global one.
                    const auto& setting = inv.settings.task(*kind);
                    // The first one present wins: the `mode` argument, the kind's own mode, the
                    // global mode. With no argument, Economy set for the kind and Best as the
                    // global mode, the explanation is about Economy.
                    const Mode ran = mode                       ? Mode::parse(*mode)
                                     : setting && setting->mode ? *setting->mode
                                                                : global_mode(app);
                    return Json{{"model", nullptr}, {"why", why_none(*kind, ran, inv)}};
                  }});
}

} // namespace ziruvevir
