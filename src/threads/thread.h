// Work threads: the private git worktree of a run that has its own branch,
// one `threads` row per run, and where each run works.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/sqlite.h"
#include "types/json.h"

namespace state {
struct AppState;
}
namespace agent {
class Registry;
}
namespace store {
class Db;
}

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

// `thread_info`'s answer: the row, its root and whether it was removed.
struct ThreadInfo {
  Thread thread;
  std::string root;
  bool removed = false;
};
types::Json to_json(const ThreadInfo& info);

// Whether a project can get a branch copy.
struct Probe {
  bool allowed = false;
  bool dirty = false;
  std::optional<std::string> reason;
};
types::Json to_json(const Probe& probe);
// Allowed in a repository with a commit; dirty when its working tree has
// uncommitted changes (a dirty checkout is still allowed).
Probe probe(const std::string& git, std::string_view project);

struct RemoveOutcome {
  bool removed = false;
  bool dirty = false;
  std::string message;
};
types::Json to_json(const RemoveOutcome& outcome);

struct Prepared {
  Thread thread;
  bool created = false; // false when an earlier run's copy is reused
};

// Makes (or, for a run that continues another, reuses) the run's copy:
// `<data>/threads/<run id>` on a new branch "zq/{slug}-{suffix}" from HEAD.
// Takes the database lock only to read the earlier run's row.
std::expected<Prepared, std::string> prepare(const std::string& git, store::Db& db,
                                             const std::filesystem::path& data_dir,
                                             const std::string& run_id, std::string_view project,
                                             std::string_view objective,
                                             const std::optional<std::string>& continues = {});
// INSERT OR REPLACE of all eight columns; the error is SQLite's text.
std::expected<void, std::string> insert(store::sqlite::Connection& db, const Thread& thread);
// After a failed start: removes a copy this start made (forced) and marks it.
void discard(state::AppState& app, const Thread& thread, bool created);
// Marks every live row of the copy at `path` removed; failures are ignored.
void mark_removed(store::sqlite::Connection& db, std::string_view path);
// The path to remove (canonical when possible) when it is a single folder
// directly inside the copies folder; otherwise the refusal sentence.
std::expected<std::filesystem::path, std::string>
check_removable(const std::filesystem::path& data_dir, std::string_view path);
// Removes the copy with git (never its branch); the table is not touched.
std::expected<RemoveOutcome, std::string> remove(const std::string& git,
                                                 const std::filesystem::path& data_dir,
                                                 const Thread& thread, bool force);
// Removes a run's copy unless a run still works in it, and marks it removed.
std::expected<RemoveOutcome, std::string> remove_in(state::AppState& app, std::string_view run_id,
                                                    bool force);
std::optional<ThreadInfo> info_in(state::AppState& app, std::string_view run_id);
// The folder a run works in as text; the project folder unchanged when the
// run has no row (or is an arena result, "arena:…", or absent).
std::expected<std::string, std::string> effective_path(state::AppState& app,
                                                       std::optional<std::string_view> run_id,
                                                       std::string_view project);
// True when a running or waiting run works in, above or below `folder`.
bool busy_in(const agent::Registry& registry, const std::filesystem::path& folder);
// Six random hexadecimal characters.
std::string fresh_suffix();

// The canonical folder the run works in: its live copy's root, or the project
// folder when it has no copy. The caller holds the database lock.
std::expected<std::filesystem::path, std::string> effective_root(store::sqlite::Connection& db,
                                                                 std::string_view run_id,
                                                                 std::string_view project_path);

} // namespace threads
