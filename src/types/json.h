// The JSON value type of the whole program and the strict text reader and
// compact writer that every record goes through.
//
// Records declare `Json to_json(const R&)` and specialise `types::read<R>`
// beside their struct; "types/record.h" holds the field tables that build both.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace types {

// Objects keep their members in insertion order, which is the wire order.
using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects that the readers below accept:
// copying, comparing and writing a value recurse once per level, so deeper
// input from outside would overflow the stack.
inline constexpr std::size_t kMaxDepth = 128;

// Parses exactly one JSON value. Rejects a key given twice within one object
// ("duplicate field `id`"), anything but whitespace after the value, and
// nesting deeper than 128 arrays and objects; the error is the parser's own
// message.
std::expected<Json, std::string> parse_strict(std::string_view text);

// Why `parse_strict` refused a text, with where it stood.
struct StrictFailure {
  std::string message; // parse_strict's error
  bool syntax = false; // the text is not JSON at all (not a refused member, number or depth)
  // The key of each object open at the failure, outermost first.
  std::vector<std::string> keys;
  // What was read before the failure: the members and elements completed so far.
  Json partial;
};
std::expected<Json, StrictFailure> parse_strict_detailed(std::string_view text);

// The start of a text that later texts continue: an object whose one member,
// an array, is still open (`{"messages":[{...},{...}`). Read ahead once, so
// that each continuation that goes on with the array's next element or its
// end (`,{...}],"id":1}`) is read alone.
class JsonPrefix {
public:
  // Null unless `text` followed by "]}" is such an object, as parse_strict
  // reads it, under a key of plain printable ASCII.
  static std::optional<JsonPrefix> read(std::string_view text);
  // parse_strict's value of the prefix's text followed by `rest`; null where
  // only the whole text can tell (it is refused, or `rest` does not begin
  // with the comma before an element or with the array's end).
  std::optional<Json> join(std::string_view rest) &&;

private:
  std::string key_;
  Json items_;
};

// For replies of other programs and files of a user's project: reads as
// nlohmann's own parser does (a key given twice keeps its first place and its
// last value) but refuses a NUL and nesting deeper than kMaxDepth like
// parse_strict. Built for `Json` and for `nlohmann::json`. Every JSON from
// outside is read here or by parse_strict.
template <class J = Json> std::expected<J, std::string> parse_lenient(std::string_view text);

// Why parse_lenient refused a text.
struct LenientFailure {
  std::string message;   // parse_lenient's error
  bool too_deep = false; // nested deeper than kMaxDepth, though perhaps JSON
};
std::expected<Json, LenientFailure> parse_lenient_detailed(std::string_view text);

// parse_lenient's value, or a discarded value where it fails.
template <class J = Json> J parse_or_discarded(std::string_view text) {
  auto value = parse_lenient<J>(text);
  return value ? std::move(*value) : J(J::value_t::discarded);
}

// Compact text: no spaces or line breaks, members in their stored order,
// floating-point numbers in shortest round-trip form with ".0" on whole values
// (5.0), non-finite numbers as null, invalid UTF-8 replaced by U+FFFD.
std::string dump(const Json& value);
// The same text appended to `out`, for a writer that frames it.
void dump_to(std::string& out, const Json& value);
// The same with every object's members in byte order of their keys, as
// `nlohmann::json` (whose objects are sorted maps) writes them, without
// copying the value into one.
std::string dump_sorted(const Json& value);

// The pieces of the compact writing, for writers that stream a record
// without building its value: a number (null when not finite) and a quoted,
// escaped string (invalid UTF-8 replaced).
void append_number(std::string& out, double number);
void append_string(std::string& out, std::string_view text);

// The same values in nlohmann's pretty layout: a line break and `indent`
// spaces per level before each member and element, ": " after keys, empty
// arrays and objects as [] and {}, no line break at the end.
std::string dump_indented(const Json& value, std::size_t indent = 2);

// A 32-bit float as the JSON number of its shortest decimal form (0.8f is
// written 0.8, not 0.800000011920929); non-finite values write as null.
Json f32_json(float value);

// Reads a record from a parsed value. Specialised beside each readable record
// (declared in its header); any other type does not compile.
template <class T> std::expected<T, std::string> read(const Json& value) = delete;

// Strict parse, then `read<T>`.
template <class T> std::expected<T, std::string> read_text(std::string_view text) {
  auto value = parse_strict(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read<T>(*value);
}

// A record's compact text.
template <class T> std::string write(const T& record) {
  return dump(to_json(record));
}

} // namespace types
