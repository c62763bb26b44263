// Path comparison by whole components, ignoring the empty components doubled
// and trailing separators leave: "/a/b/", "/a//b" and "/a/b" are one path.
// Lexical only: nothing is resolved on disk.
#pragma once

#include <filesystem>
#include <optional>

namespace text::paths {

// Equal component by component.
bool same(const std::filesystem::path& a, const std::filesystem::path& b);
// `path` is `root` or lies below it.
bool within(const std::filesystem::path& path, const std::filesystem::path& root);
// The components of `path` after those of `root` ("" for the root itself), or
// none when `path` does not lie within `root`.
std::optional<std::filesystem::path> below(const std::filesystem::path& path,
                                           const std::filesystem::path& root);

} // namespace text::paths
