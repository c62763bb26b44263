// Deleting finished runs: one run with every row that refers to it, its
// screenshots, its live session entry and, when asked, its own working copy;
// or all finished runs of a project at once. A run still working, or whose
// copy holds work that would be lost, is refused with what to do first.
// Blocks on git, files and the database: run it on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/json.h"

namespace agent {
class Registry;
}
namespace state {
struct AppState;
}
namespace store {
class Db;
}
namespace terminal {
class State;
}

namespace runs::deletion {

struct Skipped {
  std::string id;
  std::string reason;
};

struct ClearResult {
  std::uint64_t deleted = 0;
  std::vector<Skipped> skipped; // in processing order
};
types::Json to_json(const ClearResult& result);

// Called with the copy's root folder just before the copy is removed.
using FolderCallback = std::function<void(const std::filesystem::path&)>;

std::expected<void, std::string> delete_run(agent::Registry& registry, store::Db& db,
                                            const std::filesystem::path& data_dir,
                                            std::string_view run_id, bool remove_copy,
                                            const FolderCallback& before_removing);

// `agent_delete`: stops the copy's previews first and, after the deletion,
// ends the run's terminals and those working in its copy.
std::expected<void, std::string> delete_in(state::AppState& app, terminal::State* terminals,
                                           std::string_view run_id, bool remove_copy);

// `agent_clear_finished`: every finished run (of the project, when given),
// live ones first, each group newest first; copies are never removed.
ClearResult clear_finished(state::AppState& app, const std::optional<std::string>& project_path);

} // namespace runs::deletion
