// Small file helpers shared by the platform code.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Writes to a temporary sibling, syncs it, then renames it over `path`,
// creating the missing folders first. Errors: "Could not create {folder}:
// {error}", "Could not write {path}: {error}".
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view content);
// The same through the given temporary path (created with mode 0666 less the
// umask). Callers that share a temporary path serialise their writes.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view content,
                                                   const std::filesystem::path& temp);

// The system's error text of a failed write_file_atomic of `path` (its
// message without the "Could not write {path}: " in front).
std::string write_failure_reason(const std::filesystem::path& path, std::string_view error);

// What follows the last "." of the path's last component; nothing when there
// is no "." or the only one leads the name (".json"), and for "..".
std::optional<std::string> name_extension(const std::filesystem::path& path);

// $HOME, else the password database's home folder.
std::expected<std::filesystem::path, std::string> home_dir();

} // namespace platform
