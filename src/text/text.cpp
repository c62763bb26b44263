/*
 * Cuts, counts, trims and repairs text without changing the caller's bytes, apart from the one
 * function that appends. The Unicode helpers step through the text with a shared decoder that
 * takes a bad byte as one character, so their loops move forward on any input. Functions that
 * return views point into the caller's text, which must outlive them. Validation and newline
 * counting work on blocks of bytes first and finish the remainder in smaller steps.
 */
#include "text/text.h"
#include "text/grow.h"
#include "text/utf8_sequence.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include <utf8.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace text {
namespace {

bool is_space(char32_t c) {
  // Zero-width characters such as U+200B and U+FEFF are not white space here; the range from
  // U+2000 stops just before the first.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point at `at`; `size` gets its length (1 for a bad byte).
char32_t decode(std::string_view s, std::size_t at, std::size_t& size) {
  // `at` must be less than the size. The lead byte's high bits give the length, and a sequence
  // that would run past the end is a bad byte. Only this structure is checked; `invalid_utf8_at`
  // is the strict test.
  const auto b = static_cast<unsigned char>(s[at]);
  std::size_t n = b < 0x80           ? 1
                  : (b >> 5) == 0x6  ? 2
                  : (b >> 4) == 0xE  ? 3
                  : (b >> 3) == 0x1E ? 4
                                     : 0;
  if (n == 0 || at + n > s.size()) {
    size = 1;
    return 0xFFFD;
  }
  // The mask keeps the lead byte's payload bits. For "é", bytes C3 A9, n is 2 and the mask 0x1F:
  // 0xC3 gives 3, and 3 shifted by 6 with 0x29 added is 0xE9.
  char32_t c = n == 1 ? b : b & (0xFF >> (n + 1));
  for (std::size_t i = 1; i < n; ++i) {
    const auto cont = static_cast<unsigned char>(s[at + i]);
    if ((cont & 0xC0) != 0x80) {
      size = 1;
      return 0xFFFD;
    }
    c = (c << 6) | (cont & 0x3F);
  }
  size = n;
  return c;
}

// Length of the white-space code point ending at `end`, or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  // Three bytes suffice, as the highest white-space character, U+3000, is E3 80 80. The walk goes
  // back over continuation bytes to a lead byte, whose sequence must end exactly at `end`; a space
  // followed by a stray continuation byte therefore gives 0.
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    std::size_t size = 0;
    const std::size_t at = end - n;
    if ((static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) continue;
    const char32_t c = decode(s, at, size);
    return size == n && is_space(c) ? n : 0;
  }
  return 0;
}

// Where the character ending at `end` begins. A lead byte whose sequence ends
// exactly at `end` starts it; otherwise the last byte stands alone, as
// `decode` reads a bad byte.
std::size_t char_start_before(std::string_view s, std::size_t end) {
  // `end` must be above 0. At most four bytes are looked at, the longest UTF-8 sequence; in "aé"
  // with `end` 3, the byte at 2 is a continuation and the lead at 1 spans two bytes, so the result
  // is 1.
  for (std::size_t at = end; at-- > 0 && end - at <= 4;) {
    const auto b = static_cast<unsigned char>(s[at]);
    if ((b & 0xC0) == 0x80) continue;
    std::size_t size = 0;
    decode(s, at, size);
    const bool whole = size == end - at && (size > 1 || b < 0x80);
    return whole ? at : end - 1;
  }
  return end - 1;
}

} // namespace

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t size = 0;
    if (!is_space(decode(text, begin, size))) break;
    begin += size;
  }
  std::size_t end = text.size();
  // Stopping at `begin` leaves an empty view when the text is all white space.
  while (end > begin) {
    const std::size_t n = space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t n = space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(0, end);
}

bool has_space(std::string_view text) {
  for (std::size_t at = 0, size = 0; at < text.size(); at += size)
    if (is_space(decode(text, at, size))) return true;
  return false;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  if (text.size() <= count) return text; // never more characters than bytes
  std::size_t at = 0;
  for (std::size_t n = 0, size = 0; at < text.size() && n < count; at += size, ++n)
    decode(text, at, size);
  return text.substr(0, at);
}

std::string short_quote(std::string_view text) {
  const std::string_view kept = first_chars(text, kShortQuote);
  // Equal sizes mean nothing was cut, so a text of exactly 200 characters gets no ellipsis.
  if (kept.size() == text.size()) return std::string(text);
  return std::string(kept) + "…";
}

std::string_view tail_chars(std::string_view text, std::size_t count) {
  std::size_t at = text.size();
  for (; at > 0 && count > 0; --count)
    at = char_start_before(text, at);
  return text.substr(at);
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = 0, size = 0; at < text.size(); at += size, ++n)
    decode(text, at, size);
  return n;
}

std::string_view prefix_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // `text[end]` is the first byte left out; if it is a continuation byte, the cut would split a
  // character. "aé" with limit 2 backs up from the second byte of "é" to its lead and keeps "a".
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return text.substr(0, end);
}

std::string_view next_nul_field(std::string_view listing, std::size_t& at) {
  while (at < listing.size()) {
    // Without a further NUL the field runs to the end of the listing, and `at` then becomes size +
    // 1, which ends later calls. "a", NUL, NUL, "b" gives "a" with `at` 2, then skips the empty
    // field and gives "b" with `at` 5.
    const std::size_t end = std::min(listing.find('\0', at), listing.size());
    const std::string_view field = listing.substr(at, end - at);
    at = end + 1;
    if (!field.empty()) return field;
  }
  return {};
}

std::vector<std::string_view> nul_fields(std::string_view listing) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  for (std::string_view field = next_nul_field(listing, at); !field.empty();
       field = next_nul_field(listing, at))
    fields.push_back(field);
  return fields;
}

std::vector<std::string_view> nul_split(std::string_view listing) {
  std::vector<std::string_view> fields;
  // A NUL at the very end starts no further field: "a", NUL, NUL gives "a" and one empty field.
  for (std::size_t at = 0; at < listing.size();) {
    const std::size_t end = std::min(listing.find('\0', at), listing.size());
    fields.push_back(listing.substr(at, end - at));
    at = end + 1;
  }
  return fields;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  // Holds npos between words and the word's first byte inside one, so a word still open at the end
  // is added after the loop.
  std::size_t start = std::string_view::npos;
  for (std::size_t at = 0, size = 0; at < text.size(); at += size) {
    const bool space = is_space(decode(text, at, size));
    if (space && start != std::string_view::npos) {
      out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::string valid_utf8(std::string_view text) {
  const std::size_t bad = invalid_utf8_at(text);
  if (bad == std::string_view::npos) return std::string(text);
  // Everything before `bad` is whole sequences, so repairing from there
  // replaces what repairing from the start would.
  std::string out;
  // A lone bad byte becomes the three bytes of U+FFFD, so the result can outgrow the input; the 8
  // covers four of these before the string has to grow.
  out.reserve(text.size() + 8);
  out.append(text.substr(0, bad));
  utf8::replace_invalid(text.begin() + static_cast<std::ptrdiff_t>(bad), text.end(),
                        std::back_inserter(out));
  return out;
}

void append_growing(std::string& text, std::string_view piece) {
  constexpr std::size_t kLarge = std::size_t{1} << 20;
  constexpr std::size_t kFourfold = std::size_t{64} << 20;
  const std::size_t needed = text.size() + piece.size();
  // Reserves only when the piece does not fit: 2 MiB needed gets 8 MiB, 65 MiB gets 130 MiB, and
  // up to 1 MiB the string grows by its own rule. `piece` must not view `text` itself, since the
  // reserve can move its bytes.
  if (needed > text.capacity() && needed > kLarge)
    text.reserve(needed <= kFourfold ? needed * 4 : needed * 2);
  text.append(piece);
}

std::size_t invalid_utf8_at(std::string_view text) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = begin + text.size();
  const auto* p = begin;
  while (p < end) {
#if defined(__SSE2__)
    // The mask collects the top bit of each byte, so 0 means 16 ASCII bytes.
    while (end - p >= 16 &&
           _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))) == 0)
      p += 16;
    // The block loop can stop exactly at the end, where reading `*p` would go past the text.
    if (p == end) break;
#endif
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = utf8_sequence_length(p, end);
    if (n == 0) return static_cast<std::size_t>(p - begin);
    p += n;
  }
  return std::string_view::npos;
}

std::string collapse_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for (std::size_t at = 0, size = 0; at < text.size(); at += size) {
    const bool space = is_space(decode(text, at, size));
    if (space) {
      // A gap is noted only after a word and written only before the next one, so white space at
      // either end leaves nothing: "  a \n b " becomes "a b".
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out.append(text.substr(at, size));
  }
  return out;
}

std::string_view ascii_trim(std::string_view text, std::string_view set) {
  return ascii_trim_end(ascii_trim_start(text, set), set);
}

std::string_view ascii_trim_start(std::string_view text, std::string_view set) {
  const auto begin = text.find_first_not_of(set);
  // When all bytes are in `set`, the result is an empty view at the text's end, still inside the
  // caller's buffer.
  return begin == std::string_view::npos ? text.substr(text.size()) : text.substr(begin);
}

std::string_view ascii_trim_end(std::string_view text, std::string_view set) {
  const auto last = text.find_last_not_of(set);
  return last == std::string_view::npos ? text.substr(0, 0) : text.substr(0, last + 1);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = ascii_upper(c);
  return out;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  // Only ASCII letters fold, one byte to one byte, so texts of different sizes cannot be equal,
  // and "É" and "é" differ.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool ascii_starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         ascii_equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}

#if defined(__x86_64__)
namespace {

// The AVX2 form of the loop below, 32 bytes a block, on processors that have
// it; `at` is left where fewer than 32 bytes remain.
__attribute__((target("avx2"))) std::size_t count_newlines_avx2(const char*& at, const char* end) {
  std::size_t count = 0;
  const __m256i newline = _mm256_set1_epi8('\n');
  const __m256i zero = _mm256_setzero_si256();
  while (end - at >= 32) {
    __m256i lanes = zero;
    // A lane gains at most 1 a round and would wrap to 0 at 256, so the sums are taken after at
    // most 255 blocks, which is 8,160 bytes.
    for (int round = 0; round < 255 && end - at >= 32; ++round, at += 32) {
      const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
      lanes = _mm256_sub_epi8(lanes, _mm256_cmpeq_epi8(block, newline));
    }
    // Adds the lanes in groups of eight into four 64-bit sums, each at most 8 × 255 = 2,040.
    const __m256i sums = _mm256_sad_epu8(lanes, zero);
    count += static_cast<std::size_t>(_mm256_extract_epi64(sums, 0)) +
             static_cast<std::size_t>(_mm256_extract_epi64(sums, 1)) +
             static_cast<std::size_t>(_mm256_extract_epi64(sums, 2)) +
             static_cast<std::size_t>(_mm256_extract_epi64(sums, 3));
  }
  return count;
}

bool has_avx2() {
  // The processor is asked once and the answer kept. The AVX2 function may run only when this is
  // true, since its instructions fault on a processor without them.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

} // namespace
#endif

namespace {

std::size_t count_newlines_from(std::string_view text, bool wide) {
  const char* at = text.data();
  const char* const end = at + text.size();
  std::size_t count = 0;
#if defined(__x86_64__)
  // Takes `at` by reference and moves it, so each later stage counts only what is left: of 120
  // bytes, 96 go here, 16 to the SSE2 loop and 8 to the final count.
  if (wide && has_avx2()) count = count_newlines_avx2(at, end);
#else
  (void)wide;
#endif
#if defined(__SSE2__)
  // Each byte lane counts its matches (a match is -1, subtracted) for up to
  // 255 blocks; the lanes are then summed. No popcount instruction needed.
  const __m128i newline = _mm_set1_epi8('\n');
  while (end - at >= 16) {
    __m128i lanes = _mm_setzero_si128();
    for (int round = 0; round < 255 && end - at >= 16; ++round, at += 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(block, newline));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    // The two sums sit in the low and high 8 bytes, so the shift by 8 bytes brings the second one
    // down; both fit easily in 32 bits.
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
#endif
  return count + static_cast<std::size_t>(std::count(at, end, '\n'));
}

} // namespace

std::size_t count_newlines(std::string_view text) {
  return count_newlines_from(text, true);
}

std::size_t for_tests::count_newlines_narrow(std::string_view text) {
  return count_newlines_from(text, false);
}

std::size_t find_newline(std::string_view text, std::size_t from) {
  // Covers a start past the end, where the size subtraction below would wrap. The result counts
  // from the start of the text, not from `from`.
  if (from >= text.size()) return std::string_view::npos;
  const void* at = std::memchr(text.data() + from, '\n', text.size() - from);
  return at ? static_cast<std::size_t>(static_cast<const char*>(at) - text.data())
            : std::string_view::npos;
}

std::size_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  // "a\nb" has one line feed and an open last line, so 2; "a\n" has 1. The check above keeps
  // `back()` off empty text.
  return count_newlines(text) + (text.back() == '\n' ? 0 : 1);
}

std::string count_text(std::size_t count, std::string_view noun) {
  return count_text(count, noun, std::string(noun) + 's');
}

std::string count_text(std::size_t count, std::string_view noun, std::string_view plural) {
  std::string out = std::to_string(count);
  out += ' ';
  // Only 1 takes the singular, so zero reads "0 lines".
  out += count == 1 ? noun : plural;
  return out;
}

} // namespace text
