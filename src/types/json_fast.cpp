/*
 * Parses JSON text in one forward pass over its bytes, building the value as it goes.
 * `parse_fast_as` sets a Reader on the text; `document` hands the one top-level value to `value`,
 * which picks the reading method from the first byte and is called again by `object` and `array`
 * for nested values. They all share the cursor `p_` and signal failure by returning false, with no
 * message and no rewinding. A failure can leave the output half built, so `parse_fast_as` drops it
 * and returns nullopt.
 */
#include "types/json_fast.h"
#include "text/utf8_sequence.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace types::detail {
namespace {

// A one-pass reader for text that is valid, strict JSON. It gives up at the
// first thing it does not take as nlohmann takes it (any error, a byte order
// mark, a raw NUL, a number it cannot convert exactly), leaving the verdict
// and its sentence to the full reader. Built for `Json` and `nlohmann::json`.
template <class J> class Reader {
public:
  explicit Reader(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  // The cursor must end exactly at `end_`, so `1 2` fails on the leftover 2; an empty text already
  // fails in `value`.
  bool document(J& out) {
    skip_space();
    if (!value(out, 0)) return false;
    skip_space();
    return p_ == end_;
  }

private:
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
      ++p_;
  }

  bool literal(const char* word, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  // `depth` counts the containers already open around this value, 0 at the top. The literal cases
  // store their value before checking the word, which works because a false return discards the
  // whole result.
  bool value(J& out, std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
    case '{':
      return object(out, depth);
    case '[':
      return array(out, depth);
    case '"': {
      std::string text;
      if (!string(text)) return false;
      out = J(std::move(text));
      return true;
    }
    case 't':
      out = true;
      return literal("true", 4);
    case 'f':
      out = false;
      return literal("false", 5);
    case 'n':
      out = nullptr;
      return literal("null", 4);
    // Takes every other first byte, so a stray `]` or letter is refused there for want of a digit.
    default:
      return number(out);
    }
  }

  bool object(J& out, std::size_t depth) {
    // Bounds the recursion: containers at depths 0 to kMaxDepth - 1 are read, and one level more
    // gives up before it is entered.
    if (depth == kMaxDepth) return false;
    ++p_;
    out = J::object();
    auto& members = out.template get_ref<typename J::object_t&>();
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_space();
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      // The key goes in with a null placeholder and its value is parsed straight into that slot. A
      // repeated key is not inserted and ends the pass, so this reader does not choose between the
      // two values.
      auto [member, inserted] = members.emplace(std::move(key), nullptr);
      if (!inserted || !value(member->second, depth + 1)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_++ != ',') return false;
    }
  }

  bool array(J& out, std::size_t depth) {
    if (depth == kMaxDepth) return false;
    ++p_;
    out = J::array();
    auto& elements = out.template get_ref<typename J::array_t&>();
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_space();
      // The reference from `back()` stays valid during the recursive call, since nested values
      // append to their own arrays, not to this one.
      elements.emplace_back();
      if (!value(elements.back(), depth + 1)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_++ != ',') return false;
    }
  }

  // Plain bytes: printable ASCII other than '"' and '\\'.
  static bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

  // Eight bytes at a time: none is a control byte, '"', '\\' or above 0x7F.
  static bool plain8(const unsigned char* s) {
    std::uint64_t w;
    std::memcpy(&w, s, 8);
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    const auto has_zero = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
    // Taking 0x20 from a smaller byte borrows and sets its high bit: 0x1F gives 0xFF, 0x20 gives
    // 0x00. The borrow can put a false mark on the next higher byte, but only after a real hit, so
    // the yes or no stays exact.
    const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
    return ((w & highs) | below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) ==
           0;
  }

  // One UTF-8 sequence starting at p_ (a byte above 0x7F).
  bool multibyte() {
    const std::size_t n = text::utf8_sequence_length(p_, end_);
    p_ += n;
    return n != 0;
  }

  bool hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const unsigned char c = *p_++;
      std::uint32_t d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return false;
      out = out << 4 | d;
    }
    return true;
  }

  // `escape` passes no surrogates, and its largest pair gives 0x10FFFF, so four bytes are enough.
  // The lead byte holds the top bits and each later byte six more: 0x20AC becomes E2 82 AC.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool escape(std::string& out) {
    if (p_ == end_) return false;
    switch (*p_++) {
    case '"':
      out += '"';
      return true;
    case '\\':
      out += '\\';
      return true;
    case '/':
      out += '/';
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'u': {
      std::uint32_t cp;
      if (!hex4(cp)) return false;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        std::uint32_t low;
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
        p_ += 2;
        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      append_utf8(out, cp);
      return true;
    }
    default:
      return false;
    }
  }

  // A string from its opening quote; runs of plain bytes and valid UTF-8 are
  // copied whole.
  bool string(std::string& out) {
    ++p_;
    for (;;) {
      // Marks the start of bytes that can be copied unchanged. They are appended only when a
      // quote, backslash or control byte stops the run, so a string without escapes needs one
      // append.
      const unsigned char* run = p_;
      for (;;) {
        while (end_ - p_ >= 8 && plain8(p_))
          p_ += 8;
        if (p_ == end_) return false;
        if (plain(*p_)) {
          ++p_;
        } else if (*p_ >= 0x80) {
          if (!multibyte()) return false;
        } else {
          break;
        }
      }
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ != '\\') return false; // a control byte, NUL included
      ++p_;
      if (!escape(out)) return false;
    }
  }

  bool number(J& out) {
    const unsigned char* start = p_;
    const bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    const auto digits = [&] {
      const unsigned char* from = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9')
        ++p_;
      return p_ - from;
    };
    if (p_ == end_) return false;
    if (*p_ == '0') {
      // A leading zero stands alone: `01` stops after the 0, and the caller then fails on the 1.
      ++p_;
    } else if (digits() == 0) {
      return false;
    }
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      integer = false;
      if (digits() == 0) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      integer = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (digits() == 0) return false;
    }
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(p_);
    if (integer) {
      // Negative integers are stored signed and the others unsigned, the same split nlohmann's
      // parser makes, so both readers give the same number types.
      if (negative) {
        std::int64_t v;
        if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v;
        if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
          out = v;
          return true;
        }
      }
    }
    // Integers out of range read as floating point, as the full reader does.
    double v;
    // 18446744073709551616 is one past the u64 range and is read here as a double, while `1e400`
    // is too large for a double and gives up.
    auto r = std::from_chars(first, last, v);
    if (r.ec != std::errc() || r.ptr != last || !std::isfinite(v)) return false;
    out = v;
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

} // namespace

template <class J> std::optional<J> parse_fast_as(std::string_view text) {
  J out;
  Reader<J> reader(text);
  if (!reader.document(out)) return std::nullopt;
  return out;
}
// The template's body is in this source file, so other files can link only the types instantiated
// here; a further type needs its own line.
template std::optional<Json> parse_fast_as<Json>(std::string_view);
template std::optional<nlohmann::json> parse_fast_as<nlohmann::json>(std::string_view);

std::optional<Json> parse_fast(std::string_view text) {
  return parse_fast_as<Json>(text);
}

} // namespace types::detail
