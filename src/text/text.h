// Text helpers every module shares: Unicode white space, words, character
// counts and cuts on character boundaries, lossy UTF-8 repair, and ASCII case
// and trims. Pure functions, no state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// Removes Unicode white space from both ends.
std::string_view trim(std::string_view text);
// Removes Unicode white space from the end.
std::string_view trim_end(std::string_view text);
// True when the text holds a Unicode white-space character anywhere.
bool has_space(std::string_view text);
// The first `count` characters (UTF-8 code points, never a split sequence).
std::string_view first_chars(std::string_view text, std::size_t count);
// The last `count` characters, as `char_count` counts them, found walking back
// from the end.
std::string_view tail_chars(std::string_view text, std::size_t count);
// The number of characters (UTF-8 code points; a bad byte counts as one).
std::size_t char_count(std::string_view text);
// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view prefix_bytes(std::string_view text, std::size_t limit);
// The words between runs of Unicode white space, in order.
std::vector<std::string_view> words(std::string_view text);
// The next non-empty field of a NUL-separated listing (git's -z output) from
// `at`, moving `at` past it; empty at the end. Fields are the listing's own
// bytes: a name that is not UTF-8 is handed back to git or the file system as
// git wrote it, and made valid only where it is shown.
std::string_view next_nul_field(std::string_view listing, std::size_t& at);
// Every non-empty field of the listing, in order.
std::vector<std::string_view> nul_fields(std::string_view listing);
// Every field, empty ones too, for listings whose fields go by position
// (check-attr's path, attribute and value, a value that may be empty): each
// NUL ends one, and text after the last NUL is one more.
std::vector<std::string_view> nul_split(std::string_view listing);
// The text with every invalid UTF-8 sequence replaced by U+FFFD, so that reply
// bodies quoted in sentences stay valid text.
std::string valid_utf8(std::string_view text);
// Where the first invalid UTF-8 sequence starts (as utfcpp's `find_invalid`
// finds it: overlong forms, surrogates and code points past U+10FFFF are
// invalid), or npos when there is none. ASCII runs are passed 16 bytes at a
// time.
std::size_t invalid_utf8_at(std::string_view text);
// The whole text is valid UTF-8.
inline bool is_utf8(std::string_view text) {
  return invalid_utf8_at(text) == std::string_view::npos;
}
// How a sentence quotes outside text (a name, an id, a path, what a reader
// last read): up to kShortQuote characters, then "…" when there were more.
inline constexpr std::size_t kShortQuote = 200;
std::string short_quote(std::string_view text);
// The words of `text` (split at Unicode white space) joined by single spaces.
std::string collapse_space(std::string_view text);

// The number of "\n" bytes, counted a block at a time (32 bytes where the
// processor has AVX2, else 16).
std::size_t count_newlines(std::string_view text);
namespace for_tests {
// The same count without the AVX2 form, to compare the two.
std::size_t count_newlines_narrow(std::string_view text);
} // namespace for_tests
// Where the first "\n" at or after `from` is, or npos.
std::size_t find_newline(std::string_view text, std::size_t from = 0);
// The number of lines: line feeds, plus one when the text does not end in one;
// empty text has none.
std::size_t count_lines(std::string_view text);
// "1 line", "3 lines": the count and the noun, plural but for one. Every
// count in a user text goes through these, never a "(s)".
std::string count_text(std::size_t count, std::string_view noun);
// "1 switch", "2 switches": for a noun whose plural is not noun + "s".
std::string count_text(std::size_t count, std::string_view noun, std::string_view plural);

// The bytes std::isspace takes for white space in the "C" locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// Removes the bytes of `set` from both ends, from the start or from the end.
std::string_view ascii_trim(std::string_view text, std::string_view set = kAsciiSpace);
std::string_view ascii_trim_start(std::string_view text, std::string_view set = kAsciiSpace);
std::string_view ascii_trim_end(std::string_view text, std::string_view set = kAsciiSpace);

// ASCII letters lower- or upper-cased, every other byte kept.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// Equal when ASCII letters are compared ignoring case.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b);
// `text` begins with `prefix`, ASCII letters compared ignoring case.
bool ascii_starts_with_ignoring_case(std::string_view text, std::string_view prefix);

} // namespace text
