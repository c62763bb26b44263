// Time stamps and ids the store writes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace store {

// The current UTC time as RFC 3339 text with milliseconds and "Z".
std::string now_rfc3339();

// `t` as RFC 3339 text in UTC with the offset "+00:00" and fractional seconds
// only when not zero (3, 6 or 9 digits, the fewest that hold them).
std::string rfc3339_offset(std::chrono::system_clock::time_point t);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" (a "t" or " "
// separator and a lower-case "z" are accepted too); nothing for other text.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// A random UUID, version 4, lower-case hyphenated.
std::string new_uuid();

} // namespace store
