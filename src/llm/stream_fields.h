// What the parsers of streamed replies share: a replaceable monotonic clock,
// the duration conversions of reply metrics, and the reading of members,
// texts and reported token counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "types/json.h"

namespace llm {

using Instant = std::chrono::steady_clock::time_point;
using Now = std::function<Instant()>;

inline Instant steady_now() {
  return std::chrono::steady_clock::now();
}

// Whole milliseconds, truncated; 0 when `to` lies before `from`.
std::uint64_t millis_between(Instant from, Instant to);
// Seconds with their fraction.
double seconds_between(Instant from, Instant to);

// A non-negative JSON integer; any other value (fraction, negative, text) is
// nothing.
std::optional<std::uint64_t> whole_count(const types::Json* value);

// The member `key` of an object; nothing for a missing member or another value.
const types::Json* member(const types::Json& value, std::string_view key);
// The member `key` of `*value` when it is a non-empty string.
const std::string* nonempty_text(const types::Json* value, std::string_view key);

} // namespace llm
