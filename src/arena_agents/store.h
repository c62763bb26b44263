// The arena store: one row per arena in `agent_arenas`, pruned of final
// arenas beyond 50, and the repair at launch of arenas and folders that a
// closed program left behind. The caller holds the database lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "arena_agents/record.h"
#include "store/sqlite.h"

namespace arena_agents {

struct ReadArenas {
  std::vector<Arena> arenas; // newest first
  std::size_t undecodable = 0;
};
ReadArenas read_arenas(store::sqlite::Connection& db);
std::expected<void, std::string> save_arena(store::sqlite::Connection& db, const Arena& arena);
std::optional<Arena> get_arena(store::sqlite::Connection& db, const std::string& id);
std::string db_err(const std::string& error);

// What removing an arena's worktrees left, in contender order.
struct Cleanup {
  std::vector<std::string> failures; // removals that failed
  // Worktrees removed whose git record was found nowhere: a note, not a failure.
  std::vector<std::string> notes;
  // The first failure, else the first note.
  std::optional<std::string> first() const;
};
// Every contender's worktree removed. When a worktree's git record is gone
// (its project moved), the records naming it in the projects' repositories go.
Cleanup remove_all_worktrees(const Arena& arena, const std::filesystem::path& arena_folder,
                             const std::vector<std::filesystem::path>& projects);
// The folders of the project list; empty when it cannot be read.
std::vector<std::filesystem::path> project_folders(store::sqlite::Connection& db);

// <arena folder>/<id>/contender-<n>.patch
std::filesystem::path patch_path(const std::filesystem::path& arena_folder, const std::string& id,
                                 std::uint64_t n);

// Arenas left running become stopped, worktrees that outlived final arenas go,
// and arena-work entries no record names are deleted (unless a record fails
// to decode). Reports only on standard error.
void recover_on_launch(store::sqlite::Connection& db, const std::filesystem::path& data_dir);

} // namespace arena_agents

namespace arena_agents::runner {
// <data dir>/arena-work, made when missing, canonical.
std::expected<std::filesystem::path, std::string> work_dir(const std::filesystem::path& data_dir);
} // namespace arena_agents::runner
