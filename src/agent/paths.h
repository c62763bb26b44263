// Project folders and the paths tools are given: the canonical project
// folder, the rule that keeps a path inside the run folder, the display form
// relative to it, and path comparison by components. No state, no locks.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace agent::paths {

// The trimmed project path made canonical; it must be a folder. Errors name
// the path as passed in.
std::expected<std::filesystem::path, std::string> canonical_root(std::string_view project_path);

// An absolute path inside `root` (canonical) for a path argument, resolving
// links of the part that exists; "Path {} is outside the project folder."
// otherwise, with the argument as passed in.
std::expected<std::filesystem::path, std::string> resolve(const std::filesystem::path& root,
                                                          std::string_view path);

// `path` relative to `root` with "/" between components, "." for the root
// itself; a path outside `root` is written out whole.
std::string rel(const std::filesystem::path& root, const std::filesystem::path& path);

// Equal component by component: doubled and trailing separators do not count.
bool same(const std::filesystem::path& a, const std::filesystem::path& b);
// `path` is `root` or lies below it, by whole components.
bool within(const std::filesystem::path& path, const std::filesystem::path& root);

// A path as text, invalid UTF-8 replaced.
std::string text(const std::filesystem::path& path);

} // namespace agent::paths
