// The folder in which a run works: its work thread's copy, or the project.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "store/sqlite.h"

namespace threads {

// Reads the run's `threads` row; the caller holds the database lock. No row:
// the canonical project folder; a live row: the canonical copy root (path,
// joined with subdir when set); a removed row: "This run's copy was removed.
// Its branch {branch} is still in your repository.". Other failures are those
// of agent::paths::canonical_root, or the database's.
std::expected<std::filesystem::path, std::string> effective_root(store::sqlite::Connection& db,
                                                                 std::string_view run_id,
                                                                 std::string_view project_path);

} // namespace threads
