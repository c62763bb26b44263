/*
 * Builds a one-hunk diff preview of a text change. Both texts are split into lines, the common
 * start and end are trimmed off, and only the middles are compared, by longest common subsequence
 * when they are small enough. The hunk is then written as leading context, changes and trailing
 * context, and cut to a character limit.
 */
#include "agent/diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "agent/text.h"

namespace agent::diff {

namespace {
constexpr std::size_t kContext = 3;
// Bounds the product of the two middle lengths; at 4 bytes a cell the table stays near 16 MB.
constexpr std::size_t kMaxCells = 4'000'000;
constexpr std::size_t kMaxChars = 6000;
} // namespace

// The views point into `text`, which must outlive them. "a\r\nb" gives "a" and "b", and a lone
// "\n" gives one empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // A "\r" on an unterminated last line is content and stays.
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string unified(std::string_view path, std::optional<std::string_view> old,
                    std::string_view now) {
  if (old && *old == now) return "(no changes)";
  const std::string old_label = old ? fmt::format("a/{}", path) : std::string("/dev/null");
  const auto a = old ? split_lines(*old) : std::vector<std::string_view>{};
  const auto b = split_lines(now);
  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix])
    ++prefix;
  std::size_t suffix = 0;
  // Limited to what the prefix left over, so no line is counted twice: for old "x" and new "x",
  // "x" the prefix is 1, the suffix 0, and one line is added.
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix])
    ++suffix;
  const std::size_t before = std::min(prefix, kContext);
  const std::size_t after = std::min(suffix, kContext);
  const std::size_t old_mid = a.size() - prefix - suffix;
  const std::size_t new_mid = b.size() - prefix - suffix;
  // Line numbers start at 1, and one start serves both sides because the prefix is equally long in
  // each. A prefix of 10 with 3 context lines starts at 8.
  const std::size_t start = prefix - before + 1;

  std::string out = fmt::format("--- {}\n+++ b/{}\n@@ -{},{} +{},{} @@\n", old_label, path, start,
                                before + after + old_mid, start, before + after + new_mid);
  for (std::size_t i = prefix - before; i < prefix; ++i) {
    out += ' ';
    out += a[i];
    out += '\n';
  }

  const auto line = [&](char sign, std::string_view text) {
    out += sign;
    out += text;
    out += '\n';
  };
  if (old_mid * new_mid <= kMaxCells) {
    // lcs[i][j]: longest common subsequence of the middles from i and j on.
    const std::size_t width = new_mid + 1;
    std::vector<std::uint32_t> lcs((old_mid + 1) * width, 0);
    // Filled from the end, since each cell reads the row below and the cell to its right; the
    // extra last row and column stay 0 as the base.
    for (std::size_t i = old_mid; i-- > 0;)
      for (std::size_t j = new_mid; j-- > 0;)
        lcs[i * width + j] = a[prefix + i] == b[prefix + j]
                                 ? lcs[(i + 1) * width + j + 1] + 1
                                 : std::max(lcs[(i + 1) * width + j], lcs[i * width + j + 1]);
    std::size_t i = 0, j = 0;
    // Follows the table forwards. On a tie the old line goes first, so a replaced line reads as
    // "-" and then "+".
    while (i < old_mid && j < new_mid) {
      if (a[prefix + i] == b[prefix + j]) {
        line(' ', a[prefix + i]);
        ++i, ++j;
      } else if (lcs[(i + 1) * width + j] < lcs[i * width + j + 1]) {
        line('+', b[prefix + j++]);
      } else {
        line('-', a[prefix + i++]);
      }
    }
    // At most one of the two middles still has lines here.
    for (; i < old_mid; ++i)
      line('-', a[prefix + i]);
    for (; j < new_mid; ++j)
      line('+', b[prefix + j]);
  } else {
    // Too large for the table: the whole old middle is removed, then the whole new one added.
    for (std::size_t i = 0; i < old_mid; ++i)
      line('-', a[prefix + i]);
    for (std::size_t j = 0; j < new_mid; ++j)
      line('+', b[prefix + j]);
  }
  // The first lines of the common end: with 50 old lines and a suffix of 10, these are indexes 40,
  // 41 and 42.
  for (std::size_t i = 0; i < after; ++i)
    line(' ', a[a.size() - suffix + i]);

  std::string cut = tools::truncate_chars(out, kMaxChars);
  // The marker is added after the cut, so it comes on top of the limit.
  if (cut.size() < out.size()) cut += "\n… preview truncated";
  return cut;
}

} // namespace agent::diff
