// Text helpers shared by model access: Unicode white space and character counts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace llm {

// Removes Unicode white space from both ends.
std::string_view trim(std::string_view text);
// Removes Unicode white space from the end.
std::string_view trim_end(std::string_view text);
// True when the text holds a Unicode white-space character anywhere.
bool has_space(std::string_view text);
// The first `count` characters (UTF-8 code points, never a split sequence).
std::string_view first_chars(std::string_view text, std::size_t count);
// The number of characters (UTF-8 code points; a bad byte counts as one).
std::size_t char_count(std::string_view text);
// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view prefix_bytes(std::string_view text, std::size_t limit);
// ASCII letters lower-cased, every other byte kept.
std::string ascii_lower(std::string_view text);
// The words between runs of Unicode white space, in order.
std::vector<std::string_view> words(std::string_view text);
// The text with every invalid UTF-8 sequence replaced by U+FFFD, so that reply
// bodies quoted in sentences stay valid text.
std::string valid_utf8(std::string_view text);
// The words of `text` (split at Unicode white space) joined by single spaces.
std::string collapse_space(std::string_view text);

} // namespace llm
