// Path comparisons shared across modules.
#pragma once

#include <filesystem>

namespace types {

// True when `folder` is a leading run of whole components of `path`: "/a/b"
// lies under "/a" and under "/", not under "/a/b2" or "/a/bc".
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& folder);

} // namespace types
