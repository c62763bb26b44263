#include "types/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib> // std::abs
#include <vector>

#include <fmt/format.h>
#include <utf8.h>

namespace types {
namespace {

enum class Repeated { reject, keep_last };

// Builds the document like nlohmann's own DOM parser, with a limit on nesting;
// a key that the object being built already holds is refused or, as nlohmann
// does, keeps its first place and takes the last value.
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
    auto& object = stack_.back()->template get_ref<typename J::object_t&>();
    auto [member, inserted] = object.emplace(key, nullptr);
    if (!inserted && repeated == Repeated::reject) {
      error_ = fmt::format("duplicate field `{}`", key);
      return false;
    }
    slot_ = &member->second;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(J::value_t::array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    // Drop the "[json.exception.parse_error.101] " prefix: the rest is the message.
    std::string_view text = error.what();
    if (auto end = text.find("] "); text.starts_with('[') && end != std::string_view::npos)
      text.remove_prefix(end + 2);
    error_ = text;
    return false;
  }

  std::string take_error() { return std::move(error_); }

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
      error_ = fmt::format("recursion limit exceeded: more than {} nested arrays and objects",
                           kMaxDepth);
      return false;
    }
    // Containers below the top are not touched while a nested one is open, so
    // the pointers on the stack stay valid.
    stack_.push_back(put(type));
    return true;
  }

  J& root_;
  std::vector<J*> stack_;
  J* slot_ = nullptr;
  std::string error_;
};

template <class J, Repeated repeated>
std::expected<J, std::string> parse_with(std::string_view text) {
  J root;
  Builder<J, repeated> builder(root);
  const bool ok = J::sax_parse(text.data(), text.data() + text.size(), &builder,
                               nlohmann::detail::input_format_t::json, /*strict=*/true);
  if (!ok) return std::unexpected(builder.take_error());
  return root;
}

} // namespace

std::expected<Json, std::string> parse_strict(std::string_view text) {
  return parse_with<Json, Repeated::reject>(text);
}

template <class J> std::expected<J, std::string> parse_lenient(std::string_view text) {
  return parse_with<J, Repeated::keep_last>(text);
}
template std::expected<Json, std::string> parse_lenient<Json>(std::string_view);
template std::expected<nlohmann::json, std::string> parse_lenient<nlohmann::json>(std::string_view);

namespace {

// Writes like nlohmann's compact dump, except that floating-point numbers get
// the shortest digits that read back (Grisu2's are not always the shortest).
class CompactWriter {
public:
  explicit CompactWriter(std::string& out) : out_(out) {}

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
      out_ += '[';
      bool first = true;
      for (const Json& element : value) {
        if (!first) out_ += ',';
        first = false;
        this->value(element);
      }
      out_ += ']';
      return;
    }
    case Json::value_t::object: {
      out_ += '{';
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out_ += ',';
        first = false;
        string(key);
        out_ += ':';
        this->value(member);
      }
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

  // Shortest round-trip digits, laid out as nlohmann lays them out: plain
  // decimals for decimal exponents -4 < n <= 15 (whole values end in ".0"),
  // otherwise d.ddde+XX with at least two exponent digits.
  void number(double x) {
    if (!std::isfinite(x)) {
      out_ += "null";
      return;
    }
    char buffer[32];
    const char* end =
        std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific).ptr;
    const char* p = buffer;
    if (*p == '-') {
      out_ += '-';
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
      out_ += all;
      out_.append(static_cast<std::size_t>(n - k), '0');
      out_ += ".0";
    } else if (0 < n && n <= 15) {
      out_ += all.substr(0, static_cast<std::size_t>(n));
      out_ += '.';
      out_ += all.substr(static_cast<std::size_t>(n));
    } else if (-4 < n && n <= 0) {
      out_ += "0.";
      out_.append(static_cast<std::size_t>(-n), '0');
      out_ += all;
    } else {
      out_ += all.front();
      if (k > 1) {
        out_ += '.';
        out_ += all.substr(1);
      }
      fmt::format_to(std::back_inserter(out_), "e{}{:02}", n - 1 < 0 ? '-' : '+', std::abs(n - 1));
    }
  }

  void string(std::string_view text) {
    if (utf8::find_invalid(text.begin(), text.end()) != text.end()) {
      std::string valid;
      utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(valid));
      escaped(valid);
      return;
    }
    escaped(text);
  }

  void escaped(std::string_view text) {
    out_ += '"';
    std::size_t run = 0; // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out_.append(text.substr(run, i - run));
      run = i + 1;
      switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default:
        fmt::format_to(std::back_inserter(out_), "\\u{:04x}", c);
      }
    }
    out_.append(text.substr(run));
    out_ += '"';
  }

  std::string& out_;
};

} // namespace

std::string dump(const Json& value) {
  std::string out;
  CompactWriter(out).value(value);
  return out;
}

} // namespace types
