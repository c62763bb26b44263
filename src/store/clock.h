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

// Reads RFC 3339 date-time text ("2026-01-02T03:04:05.678Z", "...+02:00",
// a lower-case "t" or "z" too); nullopt when it is not that form.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// A random UUID, version 4, lower-case hyphenated.
std::string new_uuid();

} // namespace store
