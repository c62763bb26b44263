// Field tables: one table per record drives both its writer and its reader.
//
//   constexpr auto kFields = std::tuple{
//       record::required("id", &Run::id),             // missing rejects
//       record::with_default("steps", &Run::steps),   // missing keeps the default
//       record::nullable("note", &Run::note),         // optional, written as null
//       record::omit_absent("model", &Run::model),    // optional, left out when empty
//       record::omit_false("pinned", &Run::pinned),   // left out when false
//   };
//   Json to_json(const Run& run) { return record::write(run, kFields); }
//   template <> std::expected<Run, std::string> read<Run>(const Json& value) {
//     return record::read<Run>(value, {.name = "Run", .positional_min = 1}, kFields);
//   }
//
// Field values may be strings, booleans, u32, u64, i64, f64, `Json` (any
// value), `std::vector`, `std::map<std::string, T>`, and any record or
// enumeration with `to_json` and a `types::read` specialisation.
//
// Reading accepts an object (keys in any order, unknown keys ignored) or the
// positional array of the field values in table order. Defaults are the
// struct's default member values. Only `std::optional` members accept `null`.
// Repeated keys are rejected by `parse_strict` when reading from text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "types/json.h"

namespace types::record {

using Status = std::expected<void, std::string>;

// ---- reader messages ----

// "null", "boolean `true`", "integer `-1`", "floating point `25.5`",
// "string \"x\"", "sequence", "map".
std::string describe(const Json& value);
// "invalid type: <describe>, expected <expected>"
std::string invalid_type(const Json& value, std::string_view expected);
// "invalid value: <describe>, expected <expected>"
std::string invalid_value(const Json& value, std::string_view expected);
std::string missing_field(std::string_view key);
// "unknown variant `X`, expected one of `a`, `b`"
std::string unknown_variant(std::string_view given, std::span<const std::string_view> names);

// ---- values ----

Status read_value(const Json& value, std::string& out);
Status read_value(const Json& value, bool& out);
Status read_value(const Json& value, std::uint32_t& out);
Status read_value(const Json& value, std::uint64_t& out);
Status read_value(const Json& value, std::int64_t& out);
Status read_value(const Json& value, double& out);
Status read_value(const Json& value, Json& out);
template <class T> Status read_value(const Json& value, std::vector<T>& out);
// An object whose every member value reads as T.
template <class T> Status read_value(const Json& value, std::map<std::string, T>& out);
// Any other type: a record or enumeration with a `types::read<T>` specialisation.
template <class T> Status read_value(const Json& value, T& out);

template <class T> Status read_value(const Json& value, std::vector<T>& out) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  out.clear();
  out.reserve(value.size());
  for (const Json& element : value) {
    T item{};
    if (auto status = read_value(element, item); !status) return status;
    out.push_back(std::move(item));
  }
  return {};
}

template <class T> Status read_value(const Json& value, std::map<std::string, T>& out) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
  out.clear();
  for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
    T item{};
    if (auto status = read_value(member, item); !status) return status;
    out.emplace(key, std::move(item));
  }
  return {};
}

template <class T> Status read_value(const Json& value, T& out) {
  auto result = types::read<T>(value);
  if (!result) return std::unexpected(std::move(result.error()));
  out = std::move(*result);
  return {};
}

// Writing: JSON's own types as they are, lists as arrays, maps as objects
// with sorted keys, records and enumerations through their `to_json`.
template <class T> Json write_value(const T& value) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                std::is_arithmetic_v<T> || std::is_same_v<T, Json>) {
    return Json(value);
  } else {
    return to_json(value);
  }
}
template <class T> Json write_value(const std::vector<T>& values) {
  Json array = Json::array();
  auto& elements = array.get_ref<Json::array_t&>();
  elements.reserve(values.size());
  for (const T& value : values)
    elements.push_back(write_value(value));
  return array;
}
template <class T> Json write_value(const std::map<std::string, T>& values) {
  Json object = Json::object();
  auto& members = object.get_ref<Json::object_t&>();
  members.reserve(values.size());
  for (const auto& [key, value] : values)
    members.emplace_back(key, write_value(value));
  return object;
}

// ---- enumerations ----

// The index of `value` among `names`: a string equal byte for byte to one of
// them, or a one-key object {"<name>": null}. `what` names the enumeration in
// type errors.
std::expected<std::size_t, std::string>
read_name(const Json& value, std::span<const std::string_view> names, std::string_view what);

// Enumerations whose values are 0..N-1 in the order of their names.
template <class E, std::size_t N>
std::expected<E, std::string>
read_enum(const Json& value, const std::array<std::string_view, N>& names, std::string_view what) {
  auto index = read_name(value, names, what);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

// ---- field tables ----

enum class Presence : std::uint8_t {
  Required,  // a missing key rejects the record
  Defaulted, // a missing key keeps the default member value
  Optional,  // std::optional member: a missing key or null reads as nothing
};
enum class Emit : std::uint8_t {
  Always,      // written always (an empty optional as null)
  WhenPresent, // optional left out when empty
  WhenTrue,    // boolean left out when false
};

template <class R, class M> struct Field {
  std::string_view key;
  M R::*member;
  Presence presence;
  Emit emit;
};

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};

template <class R, class M> constexpr Field<R, M> required(std::string_view key, M R::*member) {
  static_assert(!is_optional<M>::value, "optional members are nullable or omit_absent");
  return {key, member, Presence::Required, Emit::Always};
}
template <class R, class M> constexpr Field<R, M> with_default(std::string_view key, M R::*member) {
  static_assert(!is_optional<M>::value, "optional members are nullable or omit_absent");
  return {key, member, Presence::Defaulted, Emit::Always};
}
// Optional, written as null when empty.
template <class R, class M>
constexpr Field<R, std::optional<M>> nullable(std::string_view key, std::optional<M> R::*member) {
  return {key, member, Presence::Optional, Emit::Always};
}
// Optional, key left out when empty.
template <class R, class M>
constexpr Field<R, std::optional<M>> omit_absent(std::string_view key,
                                                 std::optional<M> R::*member) {
  return {key, member, Presence::Optional, Emit::WhenPresent};
}
// Boolean defaulting to false, key left out when false.
template <class R> constexpr Field<R, bool> omit_false(std::string_view key, bool R::*member) {
  return {key, member, Presence::Defaulted, Emit::WhenTrue};
}

// How a record reads: its name for messages, how many leading elements its
// positional form must have, and where its fields start in that array (1 when
// a tag stands first).
struct Shape {
  std::string_view name;
  std::size_t positional_min = 0;
  std::size_t positional_offset = 0;
};

// Where the fields' values come from: the members of an object or the
// elements of a positional array.
class Source {
public:
  static std::expected<Source, std::string> open(const Json& value, const Shape& shape,
                                                 std::size_t field_count);
  // The value of field `index` (named `key`), or nullptr when it is not given.
  const Json* get(std::size_t index, std::string_view key) const;

private:
  Source(const Json& value, std::size_t offset) : value_(value), offset_(offset) {}
  const Json& value_;
  std::size_t offset_;
};

// While alive on this thread, keeps each value that a field table takes
// from the record `record` itself (by key or by position) for a field named
// in `keys`, in reading order: a caller learns which value a reader reads as
// a member without knowing the record's table. Watches nest.
class MemberWatch {
public:
  MemberWatch(const Json& record, std::span<const std::string_view> keys);
  ~MemberWatch();
  MemberWatch(const MemberWatch&) = delete;
  MemberWatch& operator=(const MemberWatch&) = delete;

  struct Seen {
    std::string_view key;
    const Json* value;
  };
  const std::vector<Seen>& seen() const { return seen_; }

private:
  friend class Source;
  const Json& record_;
  std::span<const std::string_view> keys_;
  std::vector<Seen> seen_;
  MemberWatch* outer_;
};

template <class R, class M>
Status read_field(const Source& source, std::size_t index, const Field<R, M>& field, R& out) {
  const Json* value = source.get(index, field.key);
  M& member = out.*(field.member);
  if constexpr (is_optional<M>::value) {
    if (value == nullptr || value->is_null()) {
      member.reset();
      return {};
    }
    typename M::value_type item{};
    if (auto status = read_value(*value, item); !status) return status;
    member = std::move(item);
    return {};
  } else {
    if (value == nullptr) {
      if (field.presence == Presence::Required) return std::unexpected(missing_field(field.key));
      return {};
    }
    return read_value(*value, member);
  }
}

// Reads the fields of `fields` into `out`; `out` starts with the defaults.
template <class R, class... F>
Status read_fields(const Json& value, const Shape& shape, const std::tuple<F...>& fields, R& out) {
  auto source = Source::open(value, shape, sizeof...(F));
  if (!source) return std::unexpected(std::move(source.error()));
  Status status;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((status = read_field(*source, I, std::get<I>(fields), out)) && ...);
  }
  (std::index_sequence_for<F...>{});
  return status;
}

template <class R, class... F>
std::expected<R, std::string> read(const Json& value, const Shape& shape,
                                   const std::tuple<F...>& fields) {
  R out{};
  if (auto status = read_fields(value, shape, fields, out); !status)
    return std::unexpected(std::move(status.error()));
  return out;
}

template <class R, class M>
void write_field(Json::object_t& object, const Field<R, M>& field, const R& record) {
  const M& member = record.*(field.member);
  if constexpr (is_optional<M>::value) {
    if (!member) {
      if (field.emit == Emit::Always) object.emplace_back(field.key, nullptr);
      return;
    }
    object.emplace_back(field.key, write_value(*member));
  } else {
    if constexpr (std::is_same_v<M, bool>) {
      if (field.emit == Emit::WhenTrue && !member) return;
    }
    object.emplace_back(field.key, write_value(member));
  }
}

// Appends the fields in table order to `object`.
template <class R, class... F>
void write_fields(Json::object_t& object, const R& record, const std::tuple<F...>& fields) {
  object.reserve(object.size() + sizeof...(F));
  std::apply([&](const auto&... field) { (write_field(object, field, record), ...); }, fields);
}

template <class R, class... F> Json write(const R& record, const std::tuple<F...>& fields) {
  Json value = Json::object();
  write_fields(value.get_ref<Json::object_t&>(), record, fields);
  return value;
}

// ---- tagged unions ----

// One alternative of a variant: its tag value and its field table.
template <class K, class Fields> struct Kind {
  using type = K;
  std::string_view tag;
  Fields fields;
};
template <class K, class... F>
constexpr Kind<K, std::tuple<F...>> kind(std::string_view tag, F... fields) {
  return {tag, std::tuple{fields...}};
}

// The tag values of a table of kinds, in order.
template <class... K>
constexpr std::array<std::string_view, sizeof...(K)> tags(const std::tuple<K...>& kinds) {
  return std::apply([](const auto&... kind) { return std::array{kind.tag...}; }, kinds);
}

// Writes {"<tag_key>": tag, fields...} for the alternative `variant` holds.
// `kinds` lists the alternatives in the variant's order.
template <class... A, class... K>
Json write_tagged(const std::variant<A...>& variant, std::string_view tag_key,
                  const std::tuple<K...>& kinds) {
  static_assert((std::is_same_v<A, typename K::type> && ...),
                "kinds must follow the variant's alternatives");
  Json value = Json::object();
  auto& object = value.get_ref<Json::object_t&>();
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((variant.index() == I &&
            (object.emplace_back(tag_key, std::get<I>(kinds).tag),
             write_fields(object, *std::get_if<I>(&variant), std::get<I>(kinds).fields), true)) ||
           ...);
  }
  (std::index_sequence_for<A...>{});
  return value;
}

// The tag of a tagged value: the string under `tag_key` of an object, or the
// first element of an array. `name` names the union in type errors.
std::expected<std::string_view, std::string> find_tag(const Json& value, std::string_view tag_key,
                                                      std::string_view name);

// Reads an object whose key `tag_key` (anywhere among its keys) names the
// alternative, or the array [tag, fields...] with every field present. The
// tag must equal a kind's tag byte for byte. E is built from the alternative.
template <class E, class... K>
std::expected<E, std::string> read_tagged(const Json& value, std::string_view tag_key,
                                          std::string_view name, const std::tuple<K...>& kinds) {
  auto tag = find_tag(value, tag_key, name);
  if (!tag) return std::unexpected(std::move(tag.error()));
  std::optional<std::expected<E, std::string>> result;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((std::get<I>(kinds).tag == *tag &&
            (result.emplace([&]() -> std::expected<E, std::string> {
              const auto& kind = std::get<I>(kinds);
              using Alternative = typename std::remove_cvref_t<decltype(kind)>::type;
              const Shape shape{.name = name,
                                .positional_min = std::tuple_size_v<decltype(kind.fields)>,
                                .positional_offset = 1};
              auto alternative = read<Alternative>(value, shape, kind.fields);
              if (!alternative) return std::unexpected(std::move(alternative.error()));
              return E(std::move(*alternative));
            }()),
             true)) ||
           ...);
  }
  (std::index_sequence_for<K...>{});
  if (!result) return std::unexpected(unknown_variant(*tag, tags(kinds)));
  return std::move(*result);
}

} // namespace types::record
