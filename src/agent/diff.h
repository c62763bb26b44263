// A short unified diff of one file's change, for people and models to read:
// one hunk around the changed region with up to three lines of context, capped
// at 6000 characters. Display only; nothing applies it as a patch.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::diff {

// `old` absent for a file that did not exist.
std::string unified(std::string_view path, std::optional<std::string_view> old,
                    std::string_view now);

// Lines end at "\n", a "\r" before it is dropped, no empty last line after a
// final newline.
std::vector<std::string_view> split_lines(std::string_view text);

} // namespace agent::diff
