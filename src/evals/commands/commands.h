// The evaluation commands: suites, runs and their records, comparison, and
// task authoring.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "evals/runner.h"

namespace shell {
class Dispatcher;
}
namespace state {
struct AppState;
class StateRegistry;
} // namespace state
namespace rt {
class Runtime;
}

namespace evals {

void register_commands(shell::Dispatcher& dispatcher);

// The hooks a run takes: sessions of the agent runtime, usage rows and saves
// in the main database, checks on the blocking pool, activity rows.
runner::Hooks agent_hooks(state::StateRegistry& registry, rt::Runtime& runtime);

} // namespace evals

namespace evals::mine {

// The folder the run worked in: its live copy, else its project folder.
std::expected<std::filesystem::path, std::string> run_root(state::AppState& app,
                                                           std::string_view run_id);
// The folder's regular files of at most 512 KiB, relative, sorted; at most
// 2,000, build and dependency folders below the top not entered.
std::vector<std::string> project_files(const std::filesystem::path& folder);

std::expected<types::Json, std::string> prefill(state::AppState& app, std::string_view run_id);
std::expected<std::string, std::string> read_file(state::AppState& app, std::string_view run_id,
                                                  std::string_view path);

} // namespace evals::mine
