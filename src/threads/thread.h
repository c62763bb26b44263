// Work threads: the private git worktree of a run that has its own branch,
// one `threads` row per run, and where each run works.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/sqlite.h"

namespace threads {

// One row of `threads`, in column order.
struct Thread {
  std::string run_id;
  std::string repo_root;
  std::string subdir; // "/" separators; empty for the repository's top folder
  std::string path;   // the copy's folder
  std::string branch;
  std::string base_sha;
  std::string created_at;
  std::optional<std::string> removed_at; // absent while the copy is live

  // The folder the run works in: `path`, joined with `subdir` when set.
  std::filesystem::path root() const;
  bool operator==(const Thread&) const = default;
};

// "run_id, repo_root, subdir, path, branch, base_sha, created_at, removed_at"
inline constexpr std::string_view kColumns =
    "run_id, repo_root, subdir, path, branch, base_sha, created_at, removed_at";

// Maps one row read with `kColumns`; the database error for an unreadable row.
std::expected<Thread, std::string> row(const store::sqlite::Statement& stmt);

// The run's row; a database failure reads as none. The caller holds the lock.
std::optional<Thread> get(store::sqlite::Connection& db, std::string_view run_id);

// The canonical folder the run works in: its live copy's root, or the project
// folder when it has no copy. The caller holds the database lock.
std::expected<std::filesystem::path, std::string> effective_root(store::sqlite::Connection& db,
                                                                 std::string_view run_id,
                                                                 std::string_view project_path);

} // namespace threads
