// Small file helpers shared by the platform code.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// Writes to a temporary sibling, syncs it, then renames it over `path`.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view content);

// $HOME, else the password database's home folder.
std::expected<std::filesystem::path, std::string> home_dir();

} // namespace platform
