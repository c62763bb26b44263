#include "library/chunk.h"

#include <algorithm>

#include <unicode/uchar.h>
#include <utf8.h>

namespace library::chunk {
namespace {

// The normalised page: its UTF-8 bytes and where each character starts, so
// window bounds are character indexes and passages are byte ranges.
struct Text {
  std::string bytes;
  std::vector<std::uint32_t> starts; // one per character, then the end

  std::size_t size() const { return starts.size() - 1; }
  // The character at index i; only ASCII values matter to the callers, so a
  // multi-byte character reads as its lead byte (never an ASCII value).
  unsigned char lead(std::size_t i) const { return static_cast<unsigned char>(bytes[starts[i]]); }
  bool white(std::size_t i) const {
    unsigned char c = lead(i);
    if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
    const char* at = bytes.data() + starts[i];
    return u_isUWhiteSpace(static_cast<UChar32>(utf8::unchecked::next(at)));
  }
};

// Carriage returns dropped; each run of spaces, tabs and no-break spaces
// becomes one space.
Text normalise(const std::string& text) {
  // Written through raw pointers into buffers of the largest size: the output
  // is never longer than the input.
  Text out;
  out.bytes.resize(text.size());
  out.starts.resize(text.size() + 1);
  char* bytes = out.bytes.data();
  std::uint32_t* starts = out.starts.data();
  std::uint32_t written = 0;
  std::size_t count = 0;
  bool in_space = false;
  const char* it = text.data();
  const char* end = it + text.size();
  while (it < end) {
    const char* begin = it;
    char32_t c;
    if (static_cast<unsigned char>(*it) < 0x80)
      c = static_cast<unsigned char>(*it++);
    else
      c = utf8::unchecked::next(it);
    if (c == '\r') continue;
    if (c == ' ' || c == '\t' || c == 0xA0) {
      if (!in_space) {
        starts[count++] = written;
        bytes[written++] = ' ';
      }
      in_space = true;
      continue;
    }
    in_space = false;
    starts[count++] = written;
    for (const char* b = begin; b < it; ++b)
      bytes[written++] = *b;
  }
  starts[count++] = written;
  out.bytes.resize(written);
  out.starts.resize(count);
  return out;
}

} // namespace

std::vector<RawChunk> chunk_page(const extract::Page& page) {
  std::vector<RawChunk> chunks;
  const Text chars = normalise(page.text);
  const std::size_t n = chars.size();
  bool blank = true;
  for (std::size_t i = 0; i < n && blank; ++i)
    blank = chars.white(i);
  if (blank) return chunks;

  std::size_t counted_to = 0; // line feeds before this index are in `line_feeds`
  std::uint32_t line_feeds = 0;
  std::size_t s = 0;
  while (true) {
    std::size_t e = std::min(s + kWindow, n);
    if (s + kWindow < n) {
      std::optional<std::size_t> cut;
      for (std::size_t j = s + kWindow - 1; j + 1 > s + kCutFrom; --j)
        if (chars.lead(j) == '\n') {
          cut = j;
          break;
        }
      if (!cut)
        for (std::size_t j = s + kWindow - 1; j + 1 > s + kCutFrom; --j)
          if (unsigned char c = chars.lead(j); c == '.' || c == '!' || c == '?') {
            cut = j;
            break;
          }
      if (cut) e = *cut + 1;
    }
    std::size_t first = s, last = e;
    while (first < last && chars.white(first))
      ++first;
    while (last > first && chars.white(last - 1))
      --last;
    if (last - first >= kMinChars) {
      for (; counted_to < first; ++counted_to)
        line_feeds += chars.lead(counted_to) == '\n';
      chunks.push_back({.text = chars.bytes.substr(chars.starts[first],
                                                   chars.starts[last] - chars.starts[first]),
                        .page = page.page,
                        .line = line_feeds + 1});
    }
    if (e >= n) break;
    s = std::max(s + 1, e > kOverlap ? e - kOverlap : 0);
  }
  return chunks;
}

} // namespace library::chunk
