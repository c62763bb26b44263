#include "types/json.h"
#include "text/text.h"
#include "types/json_fast.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib> // std::abs
#include <optional>
#include <vector>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace types {
namespace {

enum class Repeated { reject, keep_last };

// Builds the document like nlohmann's own DOM parser, with a limit on nesting;
// a key that the object being built already holds is refused or, as nlohmann
// does, keeps its first place and takes the last value.
// The parser quotes the token it last read, which may be a whole string of
// the input: that quote is kept short.
std::string shortened(std::string_view message) {
  constexpr std::string_view kLastRead = "last read: '";
  const std::size_t at = message.find(kLastRead);
  if (at == std::string_view::npos || !message.ends_with('\'')) return std::string(message);
  const std::size_t start = at + kLastRead.size();
  const std::string_view token = message.substr(start, message.size() - 1 - start);
  return fmt::format("{}{}'", message.substr(0, start), text::short_quote(token));
}

template <class J, Repeated repeated> class Builder {
public:
  explicit Builder(J& root) : root_(root) {}

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool value) { return put(value) != nullptr; }
  bool number_integer(typename J::number_integer_t value) { return put(value) != nullptr; }
  bool number_unsigned(typename J::number_unsigned_t value) { return put(value) != nullptr; }
  bool number_float(typename J::number_float_t value, const typename J::string_t&) {
    return put(value) != nullptr;
  }
  // The lexer reuses its buffer, so copying keeps that buffer's capacity.
  bool string(typename J::string_t& value) { return put(value) != nullptr; }
  bool binary(typename J::binary_t& value) { return put(std::move(value)) != nullptr; }

  bool start_object(std::size_t) { return open(J::value_t::object); }
  bool key(typename J::string_t& key) {
    keys_.back() = key;
    auto& object = stack_.back()->template get_ref<typename J::object_t&>();
    auto [member, inserted] = object.emplace(key, nullptr);
    if (!inserted && repeated == Repeated::reject) {
      error_ = fmt::format("duplicate field `{}`", text::short_quote(key));
      return false;
    }
    slot_ = &member->second;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(J::value_t::array); }
  bool end_array() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    // Drop the "[json.exception.parse_error.101] " prefix: the rest is the message.
    std::string_view text = error.what();
    if (auto end = text.find("] "); text.starts_with('[') && end != std::string_view::npos)
      text.remove_prefix(end + 2);
    error_ = shortened(text);
    // 101 is the lexer's and parser's syntax error; 406 is a number that does not fit.
    syntax_ = error.id == 101;
    return false;
  }

  std::string take_error() { return std::move(error_); }
  bool too_deep() const { return too_deep_; }

  StrictFailure take_failure() {
    StrictFailure failure{.message = std::move(error_), .syntax = syntax_};
    for (std::size_t i = 0; i < stack_.size(); ++i)
      if (stack_[i]->is_object()) failure.keys.push_back(std::move(keys_[i]));
    failure.partial = std::move(root_);
    return failure;
  }

private:
  template <class V> J* put(V&& value) {
    if (stack_.empty()) {
      root_ = J(std::forward<V>(value));
      return &root_;
    }
    J& top = *stack_.back();
    if (top.is_array()) {
      auto& array = top.template get_ref<typename J::array_t&>();
      array.emplace_back(std::forward<V>(value));
      return &array.back();
    }
    // Set by key(): an object's values always follow their key.
    *slot_ = J(std::forward<V>(value));
    return slot_;
  }
  bool open(typename J::value_t type) {
    if (stack_.size() == kMaxDepth) {
      too_deep_ = true;
      error_ = fmt::format("recursion limit exceeded: more than {} nested arrays and objects",
                           kMaxDepth);
      return false;
    }
    // Containers below the top are not touched while a nested one is open, so
    // the pointers on the stack stay valid.
    stack_.push_back(put(type));
    keys_.emplace_back();
    return true;
  }

  J& root_;
  std::vector<J*> stack_;
  std::vector<std::string> keys_; // the current key of each open object
  J* slot_ = nullptr;
  std::string error_;
  bool syntax_ = false;
  bool too_deep_ = false;
};

// nlohmann's lexer takes a NUL outside a string for the end of the input, so
// "1<NUL>]]]" would read as 1: the strict reader refuses any NUL, with the
// parser's own wording and position.
std::optional<std::string> nul_error(std::string_view text) {
  const std::size_t at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view before = text.substr(0, at);
  const std::size_t line = 1 + text::count_newlines(before);
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column = line_start == std::string_view::npos ? at + 1 : at - line_start;
  return fmt::format("parse error at line {}, column {}: syntax error - unexpected NUL character",
                     line, column);
}

template <class J, Repeated repeated>
std::expected<J, LenientFailure> parse_with(std::string_view text) {
  J root;
  Builder<J, repeated> builder(root);
  const bool ok = J::sax_parse(text.data(), text.data() + text.size(), &builder,
                               nlohmann::detail::input_format_t::json, /*strict=*/true);
  if (!ok) return std::unexpected(LenientFailure{builder.take_error(), builder.too_deep()});
  return root;
}

} // namespace

std::expected<Json, StrictFailure> detail::parse_strict_full(std::string_view text) {
  if (auto error = nul_error(text))
    return std::unexpected(StrictFailure{.message = std::move(*error), .syntax = true});
  Json root;
  Builder<Json, Repeated::reject> builder(root);
  const bool ok = Json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                  nlohmann::detail::input_format_t::json, /*strict=*/true);
  if (!ok) return std::unexpected(builder.take_failure());
  return root;
}

std::expected<Json, StrictFailure> parse_strict_detailed(std::string_view text) {
  if (auto value = detail::parse_fast(text)) return std::move(*value);
  return detail::parse_strict_full(text);
}

std::expected<Json, std::string> parse_strict(std::string_view text) {
  if (auto value = detail::parse_fast(text)) return std::move(*value);
  if (auto error = nul_error(text)) return std::unexpected(std::move(*error));
  auto value = parse_with<Json, Repeated::reject>(text);
  if (!value) return std::unexpected(std::move(value.error().message));
  return std::move(*value);
}

std::optional<JsonPrefix> JsonPrefix::read(std::string_view text) {
  std::string whole;
  whole.reserve(text.size() + 2);
  whole.append(text).append("]}");
  auto value = parse_strict(whole);
  // With "]}" the text parses only when exactly an array inside the outermost
  // object is open at its end, and its last token has ended.
  if (!value || !value->is_object() || value->size() != 1) return std::nullopt;
  auto member = value->begin();
  const std::string& key = member.key();
  if (!member->is_array() || !std::ranges::all_of(key, [](char c) {
        return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
      }))
    return std::nullopt;
  JsonPrefix prefix;
  prefix.key_ = key;
  prefix.items_ = std::move(*member);
  return prefix;
}

std::optional<Json> JsonPrefix::join(std::string_view rest) && {
  const bool more = rest.starts_with(',');
  // "[" then "," is not JSON; "]" ends the array as it stands.
  if (more ? items_.empty() : !rest.starts_with(']')) return std::nullopt;
  std::string text = "{";
  append_string(text, key_);
  text += ":[";
  text.append(rest.substr(more ? 1 : 0));
  auto value = parse_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  Json& tail = value->front();
  // ",]" reads as an empty array here, but not after an element.
  if (more && tail.empty()) return std::nullopt;
  for (Json& item : tail)
    items_.push_back(std::move(item));
  tail = std::move(items_);
  return std::move(*value);
}

// Plain, valid JSON without a repeated key reads the same strictly and
// leniently, so the strict reader's quick pass serves both.
template <class J> std::expected<J, std::string> parse_lenient(std::string_view text) {
  if (auto value = detail::parse_fast_as<J>(text)) return std::move(*value);
  if (auto error = nul_error(text)) return std::unexpected(std::move(*error));
  auto value = parse_with<J, Repeated::keep_last>(text);
  if (!value) return std::unexpected(std::move(value.error().message));
  return std::move(*value);
}

std::expected<Json, LenientFailure> parse_lenient_detailed(std::string_view text) {
  if (auto value = detail::parse_fast(text)) return std::move(*value);
  if (auto error = nul_error(text)) return std::unexpected(LenientFailure{std::move(*error)});
  return parse_with<Json, Repeated::keep_last>(text);
}
template std::expected<Json, std::string> parse_lenient<Json>(std::string_view);
template std::expected<nlohmann::json, std::string> parse_lenient<nlohmann::json>(std::string_view);

namespace {

// Where the next byte at or after `i` that needs an escape is (a control
// byte, '"' or '\\'), passing 16 bytes a step; the text's size when none.
std::size_t next_special(std::string_view text, std::size_t i) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                     _mm_cmpeq_epi8(_mm_max_epu8(block, control), control));
    if (const int mask = _mm_movemask_epi8(special)) return i + std::size_t(__builtin_ctz(mask));
  }
#endif
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == '"' || c == '\\') return i;
  }
  return text.size();
}

void escaped(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0; // start of the bytes not yet copied
  for (std::size_t i = next_special(text, 0); i < text.size(); i = next_special(text, i + 1)) {
    const auto c = static_cast<unsigned char>(text[i]);
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
    }
  }
  out.append(text.substr(run));
  out += '"';
}

} // namespace

// Shortest round-trip digits, laid out as nlohmann lays them out: plain
// decimals for decimal exponents -4 < n <= 15 (whole values end in ".0"),
// otherwise d.ddde+XX with at least two exponent digits.
void append_number(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  char buffer[32];
  const char* end =
      std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific).ptr;
  const char* p = buffer;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[20];
  int k = 0;
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits[k++] = *p;
  // p: "e+XX" or "e-XX"; the text is not NUL-terminated.
  int exponent = 0;
  std::from_chars(p + 2, end, exponent);
  const int n = (p[1] == '-' ? -exponent : exponent) + 1; // the decimal point's place
  const std::string_view all(digits, static_cast<std::size_t>(k));
  if (k <= n && n <= 15) {
    out += all;
    out.append(static_cast<std::size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= 15) {
    out += all.substr(0, static_cast<std::size_t>(n));
    out += '.';
    out += all.substr(static_cast<std::size_t>(n));
  } else if (-4 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += all;
  } else {
    out += all.front();
    if (k > 1) {
      out += '.';
      out += all.substr(1);
    }
    fmt::format_to(std::back_inserter(out), "e{}{:02}", n - 1 < 0 ? '-' : '+', std::abs(n - 1));
  }
}

void append_string(std::string& out, std::string_view text) {
  if (!text::is_utf8(text)) {
    escaped(out, text::valid_utf8(text));
    return;
  }
  escaped(out, text);
}

namespace {

// Writes like nlohmann's dump (compact, or pretty with `indent` spaces per
// level), except that floating-point numbers get the shortest digits that read
// back (Grisu2's are not always the shortest).
class Writer {
public:
  Writer(std::string& out, std::size_t indent, bool sorted = false)
      : out_(out), indent_(indent), sorted_(sorted) {}

  void value(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out_ += "null";
      return;
    case Json::value_t::boolean:
      out_ += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      integer(value.get<Json::number_integer_t>());
      return;
    case Json::value_t::number_unsigned:
      integer(value.get<Json::number_unsigned_t>());
      return;
    case Json::value_t::number_float:
      number(value.get<Json::number_float_t>());
      return;
    case Json::value_t::string:
      string(value.get_ref<const Json::string_t&>());
      return;
    case Json::value_t::array: {
      if (value.empty()) {
        out_ += "[]";
        return;
      }
      out_ += '[';
      ++depth_;
      bool first = true;
      for (const Json& element : value) {
        if (!first) out_ += ',';
        first = false;
        line_break();
        this->value(element);
      }
      --depth_;
      line_break();
      out_ += ']';
      return;
    }
    case Json::value_t::object: {
      if (value.empty()) {
        out_ += "{}";
        return;
      }
      out_ += '{';
      ++depth_;
      bool first = true;
      const auto& members = value.get_ref<const Json::object_t&>();
      const auto write = [&](const std::string& key, const Json& member) {
        if (!first) out_ += ',';
        first = false;
        line_break();
        string(key);
        out_ += indent_ == 0 ? ":" : ": ";
        this->value(member);
      };
      if (sorted_) {
        std::vector<const Json::object_t::value_type*> order;
        order.reserve(members.size());
        for (const auto& member : members)
          order.push_back(&member);
        std::sort(order.begin(), order.end(),
                  [](const auto* a, const auto* b) { return a->first < b->first; });
        for (const auto* member : order)
          write(member->first, member->second);
      } else {
        for (const auto& [key, member] : members)
          write(key, member);
      }
      --depth_;
      line_break();
      out_ += '}';
      return;
    }
    case Json::value_t::binary:
      out_ += value.dump();
      return;
    }
  }

private:
  template <class I> void integer(I number) {
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
    out_.append(buffer, end);
  }

  void number(double x) { append_number(out_, x); }
  void string(std::string_view text) { append_string(out_, text); }

  void line_break() {
    if (indent_ == 0) return;
    out_ += '\n';
    out_.append(depth_ * indent_, ' ');
  }

  std::string& out_;
  std::size_t indent_;
  bool sorted_;
  std::size_t depth_ = 0;
};

} // namespace

std::string dump(const Json& value) {
  std::string out;
  Writer(out, 0).value(value);
  return out;
}

void dump_to(std::string& out, const Json& value) {
  Writer(out, 0).value(value);
}

std::string dump_sorted(const Json& value) {
  std::string out;
  Writer(out, 0, true).value(value);
  return out;
}

std::string dump_indented(const Json& value, std::size_t indent) {
  std::string out;
  Writer(out, indent).value(value);
  return out;
}

} // namespace types

namespace types {

Json f32_json(float value) {
  if (!std::isfinite(value)) return Json(nullptr);
  // The shortest digits of the float, read back as the double they name.
  char buffer[32];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  double widened = 0.0;
  std::from_chars(buffer, end, widened);
  return Json(widened);
}

} // namespace types
