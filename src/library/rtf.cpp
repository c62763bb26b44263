#include "library/rtf.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <utf8.h>

namespace library::extract {
namespace {

constexpr std::array<std::u32string_view, 21> kSkipGroups = {U"fonttbl",      U"colortbl",
                                                             U"stylesheet",   U"info",
                                                             U"pict",         U"header",
                                                             U"headerl",      U"headerr",
                                                             U"footer",       U"footerl",
                                                             U"footerr",      U"object",
                                                             U"themedata",    U"colorschememapping",
                                                             U"latentstyles", U"datastore",
                                                             U"listtable",    U"listoverridetable",
                                                             U"rsidtbl",      U"generator",
                                                             U"fldinst"};

char32_t map_byte(unsigned byte) {
  switch (byte) {
  case 0x80:
    return 0x20AC;
  case 0x85:
    return 0x2026;
  case 0x91:
    return 0x2018;
  case 0x92:
    return 0x2019;
  case 0x93:
    return 0x201C;
  case 0x94:
    return 0x201D;
  case 0x95:
    return 0x2022;
  case 0x96:
    return 0x2013;
  case 0x97:
    return 0x2014;
  default:
    return static_cast<char32_t>(byte);
  }
}

bool ascii_letter(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool digit(char32_t c) {
  return c >= '0' && c <= '9';
}
int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}
bool valid_char(std::int64_t c) {
  return c >= 0 && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
}

// One pass over the document: where it is, the text so far, and the state
// its groups carry.
struct Reader {
  std::u32string in;
  std::u32string out;
  bool skip = false;         // inside a group whose text is not shown
  std::vector<bool> stack;   // `skip` of each enclosing group
  std::int64_t fallback = 1; // characters standing in for each \uN (\ucN)
  std::int64_t to_skip = 0;  // stand-ins still to drop after a \uN
  std::size_t i = 0;

  // Reads up to the end, or when more is to come, up to a token that the
  // end of the input may cut.
  void run(bool last);
  bool whole_word() const;
  void open_group();
  void close_group();
  void control_word();
  std::optional<std::int64_t> parameter(std::size_t& j) const;
  void apply(std::u32string_view name, std::optional<std::int64_t> param);
  void control_symbol(char32_t symbol);
  void text(char32_t c);
  // True when this character stands in for the last \uN and is dropped.
  bool drop_stand_in() {
    if (to_skip <= 0) return false;
    --to_skip;
    return true;
  }
};

void Reader::run(bool last) {
  const std::size_t n = in.size();
  while (i < n) {
    const char32_t c = in[i];
    if (!last && ((c == '{' && i + 2 >= n) || (c == '\\' && i + 1 >= n) ||
                  (c == '\\' && ascii_letter(in[i + 1]) && !whole_word()) ||
                  (c == '\\' && in[i + 1] == '\'' && i + 3 >= n)))
      break;
    if (c == '{') {
      open_group();
    } else if (c == '}') {
      close_group();
    } else if (c == '\r' || c == '\n') {
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= n) break;
      if (ascii_letter(in[i + 1]))
        control_word();
      else
        control_symbol(in[i + 1]);
    } else {
      ++i;
      text(c);
    }
  }
}

// Whether the control word at `i` ends before the input does: its letters,
// number and the character after them are all there.
bool Reader::whole_word() const {
  const std::size_t n = in.size();
  std::size_t j = i + 1;
  while (j < n && ascii_letter(in[j]))
    ++j;
  if (j < n && in[j] == '-') ++j;
  while (j < n && digit(in[j]))
    ++j;
  return j < n;
}

// A group starting with \* is one a reader may ignore.
void Reader::open_group() {
  stack.push_back(skip);
  if (i + 2 < in.size() && in[i + 1] == '\\' && in[i + 2] == '*') skip = true;
  ++i;
}

void Reader::close_group() {
  if (stack.empty()) {
    skip = false;
  } else {
    skip = stack.back();
    stack.pop_back();
  }
  ++i;
}

// A backslash, a word of letters, an optional signed number and one optional space.
void Reader::control_word() {
  const std::size_t n = in.size();
  std::size_t j = i + 1;
  while (j < n && ascii_letter(in[j]))
    ++j;
  const std::u32string_view name(in.data() + i + 1, j - i - 1);
  const auto param = parameter(j);
  if (j < n && in[j] == ' ') ++j;
  i = j;
  if (!skip) apply(name, param);
}

// The number at `j`, moving `j` past it; nothing when there is none or it overflows.
std::optional<std::int64_t> Reader::parameter(std::size_t& j) const {
  const std::size_t n = in.size();
  bool negative = false;
  if (j < n && in[j] == '-') {
    negative = true;
    ++j;
  }
  if (j >= n || !digit(in[j])) return std::nullopt;
  std::int64_t value = 0;
  bool overflow = false;
  while (j < n && digit(in[j])) {
    if (!overflow) {
      int d = static_cast<int>(in[j] - '0');
      if (value > (INT64_MAX - d) / 10)
        overflow = true;
      else
        value = value * 10 + d;
    }
    ++j;
  }
  if (overflow) return std::nullopt;
  return negative ? -value : value;
}

void Reader::apply(std::u32string_view name, std::optional<std::int64_t> param) {
  const auto emit = [&](char32_t c) { out.push_back(c); };
  bool skips_group = false;
  for (auto word : kSkipGroups)
    if (name == word) skips_group = true;
  if (skips_group) {
    skip = true;
  } else if (name == U"par" || name == U"row" || name == U"line" || name == U"sect" ||
             name == U"page") {
    emit('\n');
  } else if (name == U"tab" || name == U"cell") {
    emit('\t');
  } else if (name == U"emdash") {
    emit(0x2014);
  } else if (name == U"endash") {
    emit(0x2013);
  } else if (name == U"lquote") {
    emit(0x2018);
  } else if (name == U"rquote") {
    emit(0x2019);
  } else if (name == U"ldblquote") {
    emit(0x201C);
  } else if (name == U"rdblquote") {
    emit(0x201D);
  } else if (name == U"bullet") {
    emit(0x2022);
  } else if (name == U"u" && param) {
    std::int64_t code = *param < 0 ? *param + 65536 : *param;
    if (valid_char(code)) emit(static_cast<char32_t>(code));
    to_skip = fallback;
  } else if (name == U"uc") {
    fallback = param ? (*param < 0 ? 0 : *param) : 1;
  }
}

// A backslash and one character that is not a letter; \'hh is a byte of the code page.
void Reader::control_symbol(char32_t symbol) {
  const std::size_t n = in.size();
  i += 2;
  if (symbol == '\'') {
    int hi = i < n ? hex_value(in[i]) : -1;
    int lo = i + 1 < n ? hex_value(in[i + 1]) : -1;
    i = std::min(i + 2, n);
    if (skip || hi < 0 || lo < 0 || drop_stand_in()) return;
    out.push_back(map_byte(static_cast<unsigned>(hi * 16 + lo)));
    return;
  }
  if (skip) return;
  if (symbol == '\\' || symbol == '{' || symbol == '}')
    out.push_back(symbol);
  else if (symbol == '~')
    out.push_back(' ');
  else if (symbol == '_')
    out.push_back('-');
}

void Reader::text(char32_t c) {
  if (skip || drop_stand_in()) return;
  out.push_back(c);
}

} // namespace

struct RtfStream::State {
  Reader reader;
};

RtfStream::RtfStream() : state_(std::make_unique<State>()) {}
RtfStream::~RtfStream() = default;

std::string RtfStream::feed(std::string_view source, bool last) {
  Reader& reader = state_->reader;
  utf8::unchecked::utf8to32(source.begin(), source.end(), std::back_inserter(reader.in));
  reader.run(last);
  reader.in.erase(0, reader.i);
  reader.i = 0;
  std::string result;
  result.reserve(reader.out.size());
  utf8::unchecked::utf32to8(reader.out.begin(), reader.out.end(), std::back_inserter(result));
  reader.out.clear();
  return result;
}

std::string rtf(std::string_view source) {
  return RtfStream().feed(source, true);
}

} // namespace library::extract
