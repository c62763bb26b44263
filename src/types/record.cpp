/*
 * Supplies the parts of the record reader that need no templates: error sentences, conversion of
 * single JSON values to C++ types, name and tag lookup, and access to a record's fields by key or
 * by position. Failures come back as text in `std::unexpected`. Reading a record first passes
 * `Source::open`, which checks an array's length, and then calls `Source::get` once per field
 * until one fails. `get` also reports what it finds to the live `MemberWatch` objects, linked
 * through a thread-local pointer.
 */
#include "types/record.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "text/text.h"

namespace types::record {

std::string describe(const Json& value) {
  switch (value.type()) {
  case Json::value_t::null:
    return "null";
  case Json::value_t::boolean:
    return fmt::format("boolean `{}`", value.get<bool>());
  case Json::value_t::number_integer:
  case Json::value_t::number_unsigned:
    return fmt::format("integer `{}`", dump(value));
  case Json::value_t::number_float:
    return fmt::format("floating point `{}`", dump(value));
  case Json::value_t::string:
    // Dumping as a JSON string adds the quotes and escapes, so a newline in the input does not
    // split the message.
    return fmt::format("string {}",
                       dump(Json(text::short_quote(value.get_ref<const Json::string_t&>()))));
  case Json::value_t::array:
    return "sequence";
  case Json::value_t::object:
    return "map";
  case Json::value_t::binary:
    return "byte array";
  case Json::value_t::discarded:
    break;
  }
  return "value";
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(value), expected);
}

std::string missing_field(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

std::string unknown_variant(std::string_view given, std::span<const std::string_view> names) {
  std::string message = fmt::format("unknown variant `{}`, expected ", text::short_quote(given));
  if (names.empty()) return message + "nothing";
  message += names.size() == 1 ? "" : "one of ";
  for (std::size_t i = 0; i < names.size(); ++i)
    message += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
  return message;
}

Status read_value(const Json& value, std::string& out) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  out = value.get_ref<const Json::string_t&>();
  return {};
}

Status read_value(const Json& value, bool& out) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  out = value.get<bool>();
  return {};
}

namespace {

// Whole numbers within [0, max]; nlohmann keeps parsed non-negative numbers as
// unsigned, but values built in code may hold a signed one.
template <class U> Status read_unsigned(const Json& value, U& out, std::string_view expected) {
  constexpr auto max = std::numeric_limits<U>::max();
  // Tested first because `is_number_integer` is true for unsigned values too. A u32 given
  // 4294967296 fails here as an invalid value, not an invalid type.
  if (value.is_number_unsigned()) {
    const auto number = value.get<Json::number_unsigned_t>();
    if (number > max) return std::unexpected(invalid_value(value, expected));
    out = static_cast<U>(number);
    return {};
  }
  if (value.is_number_integer()) {
    const auto number = value.get<Json::number_integer_t>();
    // The sign is checked before the cast, since -1 would become the largest u64 and pass the
    // range test for that type.
    if (number < 0 || static_cast<std::uint64_t>(number) > max)
      return std::unexpected(invalid_value(value, expected));
    out = static_cast<U>(number);
    return {};
  }
  return std::unexpected(invalid_type(value, expected));
}

} // namespace

Status read_value(const Json& value, std::uint32_t& out) {
  return read_unsigned(value, out, "u32");
}

Status read_value(const Json& value, std::uint64_t& out) {
  return read_unsigned(value, out, "u64");
}

Status read_value(const Json& value, std::int64_t& out) {
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<Json::number_integer_t>();
    return {};
  }
  if (value.is_number_unsigned()) {
    const auto number = value.get<Json::number_unsigned_t>();
    // 9223372036854775808 is one past the i64 range and would turn negative in the cast below.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(invalid_value(value, "i64"));
    out = static_cast<std::int64_t>(number);
    return {};
  }
  return std::unexpected(invalid_type(value, "i64"));
}

Status read_value(const Json& value, double& out) {
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
  // Integers are accepted too; those beyond 2^53 may be rounded.
  out = value.get<double>();
  return {};
}

Status read_value(const Json& value, Json& out) {
  out = value;
  return {};
}

std::expected<std::size_t, std::string>
read_name(const Json& value, std::span<const std::string_view> names, std::string_view what) {
  const Json* unit = nullptr;
  std::string_view given;
  if (value.is_string()) {
    given = value.get_ref<const Json::string_t&>();
  } else if (value.is_object() && value.size() == 1) {
    const auto& member = *value.get_ref<const Json::object_t&>().begin();
    given = member.first;
    unit = &member.second;
  } else {
    return std::unexpected(invalid_type(value, fmt::format("enum {}", what)));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != given) continue;
    // The name is matched before the payload is checked, so {"a": 1} fails on the 1 when `a` is
    // known, and as an unknown variant when it is not.
    if (unit != nullptr && !unit->is_null())
      return std::unexpected(invalid_type(*unit, "unit variant"));
    return i;
  }
  return std::unexpected(unknown_variant(given, names));
}

std::expected<Source, std::string> Source::open(const Json& value, const Shape& shape,
                                                std::size_t field_count) {
  if (value.is_object()) return Source(value, 0);
  if (!value.is_array())
    return std::unexpected(invalid_type(value, fmt::format("struct {}", shape.name)));
  const std::size_t length = value.size();
  // With an offset of 1 for the tag, two required elements and three fields, lengths 3 and 4 pass,
  // while 2 is too short and 5 too long.
  if (length < shape.positional_offset + shape.positional_min)
    return std::unexpected(
        fmt::format("invalid length {}, expected struct {} with at least {} elements", length,
                    shape.name, shape.positional_offset + shape.positional_min));
  if (length > shape.positional_offset + field_count)
    return std::unexpected(
        fmt::format("invalid length {}, expected struct {} with at most {} elements", length,
                    shape.name, shape.positional_offset + field_count));
  return Source(value, shape.positional_offset);
}

namespace {
// Head of this thread's chain of live watches, innermost first; null when there is none.
thread_local MemberWatch* t_watch = nullptr;
} // namespace

// Watches must end in reverse order of creation and on the same thread, as local variables do,
// because the destructor simply restores the previous head.
MemberWatch::MemberWatch(const Json& record, std::span<const std::string_view> keys)
    : record_(record), keys_(keys), outer_(t_watch) {
  t_watch = this;
}

MemberWatch::~MemberWatch() {
  t_watch = outer_;
}

const Json* Source::get(std::size_t index, std::string_view key) const {
  const Json* found = nullptr;
  if (value_.is_array()) {
    const auto& elements = value_.get_ref<const Json::array_t&>();
    const std::size_t at = index + offset_;
    // A position past the end counts as not given, so a short array leaves its trailing fields at
    // their defaults.
    found = at < elements.size() ? &elements[at] : nullptr;
  } else {
    for (const auto& [name, member] : value_.get_ref<const Json::object_t&>())
      if (name == key) {
        found = &member;
        break;
      }
  }
  // The whole chain is told, so an inner watch does not hide values from an outer one. The record
  // is matched by address: an equal copy or a nested record does not count. The stored pointers
  // aim into the watched JSON and hold only while it is alive and unchanged.
  for (MemberWatch* watch = t_watch; found && watch; watch = watch->outer_)
    if (&watch->record_ == &value_ && std::ranges::find(watch->keys_, key) != watch->keys_.end())
      watch->seen_.push_back({key, found});
  return found;
}

std::expected<std::string_view, std::string> find_tag(const Json& value, std::string_view tag_key,
                                                      std::string_view name) {
  const Json* tag = nullptr;
  if (value.is_object()) {
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>())
      if (key == tag_key) {
        tag = &member;
        break;
      }
  } else if (value.is_array()) {
    // An array carries its tag first, matching the offset of 1 that `read_tagged` gives the
    // fields; an empty one ends in the missing field message.
    if (!value.empty()) tag = &value.front();
  } else {
    return std::unexpected(invalid_type(value, fmt::format("internally tagged enum {}", name)));
  }
  if (tag == nullptr) return std::unexpected(missing_field(tag_key));
  if (!tag->is_string()) return std::unexpected(invalid_type(*tag, "variant identifier"));
  // The view points into `value`, which must outlive it.
  return std::string_view(tag->get_ref<const Json::string_t&>());
}

} // namespace types::record
