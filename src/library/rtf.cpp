#include "library/rtf.h"

#include <array>
#include <cstdint>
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

} // namespace

std::string rtf(std::string_view source) {
  std::u32string in;
  in.reserve(source.size());
  utf8::unchecked::utf8to32(source.begin(), source.end(), std::back_inserter(in));

  std::u32string out;
  bool skip = false;
  std::vector<bool> stack;
  std::int64_t fallback = 1;
  std::int64_t to_skip = 0;
  const std::size_t n = in.size();
  std::size_t i = 0;

  auto emit = [&](char32_t c) { out.push_back(c); };

  while (i < n) {
    char32_t c = in[i];
    if (c == '{') {
      stack.push_back(skip);
      if (i + 2 < n && in[i + 1] == '\\' && in[i + 2] == '*') skip = true;
      ++i;
      continue;
    }
    if (c == '}') {
      if (stack.empty()) {
        skip = false;
      } else {
        skip = stack.back();
        stack.pop_back();
      }
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= n) break;
      char32_t next = in[i + 1];
      if (ascii_letter(next)) {
        std::size_t j = i + 1;
        while (j < n && ascii_letter(in[j]))
          ++j;
        std::u32string_view name(in.data() + i + 1, j - i - 1);
        bool negative = false;
        if (j < n && in[j] == '-') {
          negative = true;
          ++j;
        }
        std::optional<std::int64_t> param;
        if (j < n && digit(in[j])) {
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
          if (!overflow) param = negative ? -value : value;
        }
        if (j < n && in[j] == ' ') ++j;
        i = j;
        if (skip) continue;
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
        continue;
      }
      // A control symbol.
      i += 2;
      if (next == '\'') {
        int hi = i < n ? hex_value(in[i]) : -1;
        int lo = i + 1 < n ? hex_value(in[i + 1]) : -1;
        i = std::min(i + 2, n);
        if (skip || hi < 0 || lo < 0) continue;
        if (to_skip > 0) {
          --to_skip;
          continue;
        }
        emit(map_byte(static_cast<unsigned>(hi * 16 + lo)));
        continue;
      }
      if (skip) continue;
      if (next == '\\' || next == '{' || next == '}')
        emit(next);
      else if (next == '~')
        emit(' ');
      else if (next == '_')
        emit('-');
      continue;
    }
    ++i;
    if (skip) continue;
    if (to_skip > 0) {
      --to_skip;
      continue;
    }
    emit(c);
  }

  std::string result;
  result.reserve(out.size());
  utf8::unchecked::utf32to8(out.begin(), out.end(), std::back_inserter(result));
  return result;
}

} // namespace library::extract
