// How the rest of the program asks automatic model choice for a model: the
// mode in force, a pick for a kind of work, filling an agent run's model,
// the explanation of an empty Local mode, and the replacement for a busy
// free model. Each call reads the settings and model lists afresh.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "types/agent_config.h"
#include "ziruvevir/inventory.h"
#include "ziruvevir/pick.h"

namespace shell {
class Dispatcher;
}

namespace ziruvevir {

// `ziruvevir_mode`, or Manual when it is not a text.
Mode global_mode(state::AppState& app);

// The mode in force for the kind; nothing when a model is pinned for it.
std::optional<Mode> effective_mode(state::AppState& app, TaskKind kind);

// Nothing at once in Manual mode; else a pick with pins and overrides applied.
std::optional<ModelPick> auto_pick(state::AppState& app, TaskKind kind);

// Fills `model` and `auto_free` of a built-in agent run that has no model.
void fill_agent_model(state::AppState& app, types::AgentConfig& config);

// The explanation shown when Local mode finds nothing for the kind.
std::optional<std::string> local_only_error(state::AppState& app, TaskKind kind);

// The next free model after a busy one, else the best local model, never one
// already tried.
std::optional<ModelPick> busy_fallback(TaskKind kind, const Inventory& inv,
                                       std::span<const std::string> tried);

// Calls `call` with `model`; while the error names "(HTTP 429)" and at most
// two models were tried, moves to `busy_fallback`'s model and calls again.
// Each switch is logged with " (run {run})", then "Answered by {model} after
// {n} switches." ("1 switch"); the last call's result is returned.
using ModelCall = std::function<std::expected<std::string, std::string>(const std::string&)>;
std::expected<std::string, std::string> run_with_fallback(state::AppState& app, TaskKind kind,
                                                          std::string model, std::string_view run,
                                                          const ModelCall& call);

// `ziruvevir_pick`.
void register_commands(shell::Dispatcher& dispatcher);

} // namespace ziruvevir
