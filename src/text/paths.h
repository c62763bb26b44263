// Path comparison by whole components, ignoring the empty components doubled
// and trailing separators leave: "/a/b/", "/a//b" and "/a/b" are one path.
// Lexical only: nothing is resolved on disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace text::paths {

// Equal component by component.
bool same(const std::filesystem::path& a, const std::filesystem::path& b);
// `path` is `root` or lies below it.
bool within(const std::filesystem::path& path, const std::filesystem::path& root);
// The components of `path` after those of `root` ("" for the root itself), or
// none when `path` does not lie within `root`.
std::optional<std::filesystem::path> below(const std::filesystem::path& path,
                                           const std::filesystem::path& root);

// The operating system reads a path only up to its first NUL, so a path
// holding one names another file: every path from outside is refused with
// this sentence, "Cannot open \"{}\": the path holds a NUL character." (the
// NUL written `\0`, the path quoted short), when it holds one.
std::optional<std::string> nul_refusal(std::string_view path);

// A file name as one line, as git quotes paths: a name holding a control
// character is written in double quotes with C escapes ("new\nline.txt"),
// `"` and `\` escaped and other control bytes in octal ("\001"); every other
// byte, non-ASCII included, is kept. Names without one are unchanged.
std::string one_line(std::string_view name);

} // namespace text::paths
