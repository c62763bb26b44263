// Lenient member lookups over the programs' JSON lines, and the text helpers the
// parser and the program run share (private to this module).
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "text/text.h"
#include "types/json.h"

namespace agent::cli::read {

using types::Json;

// The member, or nullptr when `value` is no object or lacks it.
inline const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}
// The member when it is a string.
inline const std::string* str(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}
// The string member, or the empty text.
inline std::string text(const Json& value, std::string_view key) {
  const std::string* s = str(value, key);
  return s ? *s : std::string();
}
// The member when it is a string that is not empty.
inline const std::string* nonempty(const Json& value, std::string_view key) {
  const std::string* s = str(value, key);
  return s && !s->empty() ? s : nullptr;
}
// A copy of the member, null when missing.
inline Json copy(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m ? *m : Json(nullptr);
}
// The member when it is an object, else null.
inline const Json& object(const Json& value, std::string_view key) {
  static const Json kNull;
  const Json* m = member(value, key);
  return m && m->is_object() ? *m : kNull;
}
// The member when it is a non-negative integer.
inline std::optional<std::uint64_t> count(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  if (!m) return std::nullopt;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  if (m->is_number_integer() && m->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(m->get<std::int64_t>());
  return std::nullopt;
}
// count(), or 0.
inline std::uint64_t tokens(const Json& value, std::string_view key) {
  return count(value, key).value_or(0);
}
// The member when it is a number of any kind.
inline std::optional<double> number(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m && m->is_number() ? std::optional<double>(m->get<double>()) : std::nullopt;
}
inline std::uint32_t turns(std::uint64_t value) {
  return value > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(value);
}
// The first of `keys` that is a string member.
inline const std::string* first_str(const Json& value,
                                    std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (const auto* s = str(value, key)) return s;
  return nullptr;
}
// "$ <command>" from the member when it is a string.
inline std::optional<std::string> dollar(const Json& value, std::string_view key) {
  if (const auto* s = str(value, key)) return "$ " + *s;
  return std::nullopt;
}

} // namespace agent::cli::read

namespace agent::cli {
// ASCII letters in lower case; other bytes unchanged.
inline std::string lower_ascii(std::string_view text) {
  return text::ascii_lower(text);
}
// The parser's tail joined with single blanks, in lower case.
std::string tail_text(const std::deque<std::string>& lines);
// The path relative to `root` when it lies under it, compared by components.
std::optional<std::string> under_root(std::string_view path, std::string_view root);
// A component of the path is "..".
bool path_has_dotdot(std::string_view path);
// The first line of a tool's output, or "done" or "failed" when it is blank.
std::string result_summary(const std::string& text, bool ok);
} // namespace agent::cli
