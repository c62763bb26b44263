/*
 * Small helpers that read JSON members and measure time without throwing on a missing or
 * unexpected value, so callers can chain them over provider data.
 */
#include "llm/stream_fields.h"

namespace llm {

std::uint64_t millis_between(Instant from, Instant to) {
  // A negative difference cast to unsigned would become a huge number.
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

double seconds_between(Instant from, Instant to) {
  return std::chrono::duration<double>(to - from).count();
}

std::optional<std::uint64_t> whole_count(const types::Json* value) {
  if (!value) return std::nullopt;
  // Tested first because values above the signed 64-bit range would turn negative in the check
  // below.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

const types::Json* member(const types::Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const std::string* nonempty_text(const types::Json* value, std::string_view key) {
  const types::Json* text = value ? member(*value, key) : nullptr;
  if (!text || !text->is_string()) return nullptr;
  const auto& string = text->get_ref<const std::string&>();
  // The pointer leads into the JSON value and is valid only while that value lives.
  return string.empty() ? nullptr : &string;
}

} // namespace llm
