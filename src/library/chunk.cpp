#include "library/chunk.h"

#include <algorithm>

#include <unicode/uchar.h>
#include <utf8.h>

namespace library::chunk {
namespace {

bool is_white(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

// Carriage returns dropped; each run of spaces, tabs and no-break spaces
// becomes one space.
std::u32string normalise(const std::string& text) {
  std::u32string out;
  out.reserve(text.size());
  bool in_space = false;
  auto it = text.begin();
  while (it != text.end()) {
    char32_t c = utf8::unchecked::next(it);
    if (c == '\r') continue;
    if (c == ' ' || c == '\t' || c == 0xA0) {
      if (!in_space) out.push_back(' ');
      in_space = true;
      continue;
    }
    in_space = false;
    out.push_back(c);
  }
  return out;
}

} // namespace

std::vector<RawChunk> chunk_page(const extract::Page& page) {
  std::vector<RawChunk> chunks;
  const std::u32string chars = normalise(page.text);
  const std::size_t n = chars.size();
  if (std::all_of(chars.begin(), chars.end(), is_white)) return chunks;

  std::size_t counted_to = 0; // line feeds before this index are in `line_feeds`
  std::uint32_t line_feeds = 0;
  std::size_t s = 0;
  while (true) {
    std::size_t e = std::min(s + kWindow, n);
    if (s + kWindow < n) {
      std::optional<std::size_t> cut;
      for (std::size_t j = s + kWindow - 1; j + 1 > s + kCutFrom; --j)
        if (chars[j] == '\n') {
          cut = j;
          break;
        }
      if (!cut)
        for (std::size_t j = s + kWindow - 1; j + 1 > s + kCutFrom; --j)
          if (chars[j] == '.' || chars[j] == '!' || chars[j] == '?') {
            cut = j;
            break;
          }
      if (cut) e = *cut + 1;
    }
    std::size_t first = s, last = e;
    while (first < last && is_white(chars[first]))
      ++first;
    while (last > first && is_white(chars[last - 1]))
      --last;
    if (last - first >= kMinChars) {
      for (; counted_to < first; ++counted_to)
        line_feeds += chars[counted_to] == '\n';
      RawChunk chunk{.page = page.page, .line = line_feeds + 1};
      utf8::unchecked::utf32to8(chars.begin() + static_cast<std::ptrdiff_t>(first),
                                chars.begin() + static_cast<std::ptrdiff_t>(last),
                                std::back_inserter(chunk.text));
      chunks.push_back(std::move(chunk));
    }
    if (e >= n) break;
    s = std::max(s + 1, e > kOverlap ? e - kOverlap : 0);
  }
  return chunks;
}

} // namespace library::chunk
