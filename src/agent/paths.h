// Project folders as every part of the agent runtime takes them.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace agent::paths {

// The canonical absolute folder of a project path (white space trimmed, links
// followed), or "Project folder {path} is not usable: {cause}" / "Project path
// {path} is not a directory." with the path as given.
std::expected<std::filesystem::path, std::string> canonical_root(std::string_view project_path);

} // namespace agent::paths
