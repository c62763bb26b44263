// search: the regular expression over the project's text files, line by line.
#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "agent/builtin_tools.h"
#include "agent/paths.h"
#include "agent/text.h"
#include "bounded/bounded.h"
#include "text/paths.h"
#include "text/text.h"

namespace agent::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBinaryProbe = 8000;
constexpr std::size_t kSearchMatches = 200;
constexpr std::uintmax_t kSearchMaxSize = 1048576;
constexpr std::size_t kSearchLineChars = 300;

bool is_binary(std::string_view bytes) {
  return bytes.substr(0, kBinaryProbe).find('\0') != std::string_view::npos;
}

// No byte has its high bit set; eight bytes at a time.
bool all_ascii(std::string_view bytes) {
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    high |= word;
  }
  for (; i < bytes.size(); ++i)
    high |= static_cast<unsigned char>(bytes[i]);
  return (high & 0x8080808080808080ULL) == 0;
}

// Whether the pattern means the same on a line as its multi-line form means
// at that line inside the whole text: not so with \A and \z, or with flags
// turned off ("(?-m)" among them). Other text only makes the check stricter.
bool line_local(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (i + 1 < pattern.size() && (pattern[i + 1] == 'A' || pattern[i + 1] == 'z')) return false;
      ++i;
    } else if (pattern.substr(i, 2) == "(?") {
      for (std::size_t j = i + 2; j < pattern.size() && pattern[j] != ':' && pattern[j] != ')'; ++j)
        if (pattern[j] == '-') return false;
    }
  }
  return true;
}

// Search state over one walk.
struct Searcher {
  const fs::path& root;
  const RE2& line_re;
  const RE2& buffer_re; // multi-line form, to skip files without a match fast
  // A line match is a match of the multi-line form at the same place in the
  // whole text; when the pattern may break that, every line is tested.
  const bool prefilter;
  std::vector<std::string> lines;
  bool full = false;
  std::unique_ptr<char[]> storage;
  std::size_t capacity = 0;
  std::string unix_ends; // a file's bytes with each "\r" before a "\n" removed

  void file(const fs::path& path) {
    auto reader = bounded::Reader::open(path, {.cap = kSearchMaxSize});
    if (!reader) return;
    const auto size = static_cast<std::size_t>(reader->size());
    if (capacity < size + 1) {
      capacity = std::max<std::size_t>(size + 1, 65536);
      storage = std::make_unique<char[]>(capacity);
    }
    std::size_t n = 0;
    while (true) {
      auto block = reader->next();
      if (!block) return;
      if (block->empty()) break;
      if (n + block->size() > capacity) {
        auto grown = std::make_unique<char[]>(capacity = kSearchMaxSize + 1);
        std::memcpy(grown.get(), storage.get(), n);
        storage = std::move(grown);
      }
      std::memcpy(storage.get() + n, block->data(), block->size());
      n += block->size();
    }
    std::string_view buffer(storage.get(), n);
    if (is_binary(buffer)) return;
    // Lines as read_file splits them, so that "$" meets each line's end: a
    // "\r" before a "\n" goes (decoding keeps both where they are).
    if (std::memchr(buffer.data(), '\r', buffer.size())) {
      unix_ends.clear();
      for (std::size_t at = 0; at < buffer.size();) {
        const auto* cr =
            static_cast<const char*>(std::memchr(buffer.data() + at, '\r', buffer.size() - at));
        const std::size_t stop = cr ? static_cast<std::size_t>(cr - buffer.data()) : buffer.size();
        unix_ends.append(buffer.substr(at, stop - at));
        if (stop < buffer.size() && (stop + 1 == buffer.size() || buffer[stop + 1] != '\n'))
          unix_ends += '\r';
        at = stop + 1;
      }
      buffer = unix_ends;
    }
    // Most files hold no match: test the raw bytes first, and decode only
    // files with a candidate or with bytes the decoding may change.
    const bool ascii = all_ascii(buffer);
    if (prefilter && ascii && !RE2::PartialMatch(buffer, buffer_re)) return;
    const std::string text = text::valid_utf8(buffer);
    if (prefilter && !ascii && !RE2::PartialMatch(text, buffer_re)) return;
    const std::string_view all = text;
    std::string rel;
    // Only lines around candidate matches are tested on their own.
    std::size_t line_start = 0, line_no = 1;
    while (line_start < all.size()) {
      if (prefilter) {
        re2::StringPiece input(all.data() + line_start, all.size() - line_start);
        re2::StringPiece hit;
        if (!buffer_re.Match(input, 0, input.size(), RE2::UNANCHORED, &hit, 1)) return;
        const std::size_t hit_at = static_cast<std::size_t>(hit.data() - all.data());
        for (std::size_t p = line_start; p < hit_at; ++p)
          if (all[p] == '\n') ++line_no, line_start = p + 1;
        if (line_start >= all.size()) return;
      }
      std::size_t end = all.find('\n', line_start);
      if (end == std::string_view::npos) end = all.size();
      const std::string_view line = all.substr(line_start, end - line_start);
      if (RE2::PartialMatch(line, line_re)) {
        if (lines.size() >= kSearchMatches) {
          full = true;
          return;
        }
        if (rel.empty()) rel = text::paths::one_line(paths::rel(root, path));
        lines.push_back(fmt::format("{}:{}:{}", rel, line_no,
                                    truncate_chars(text::ascii_trim_end(line), kSearchLineChars)));
      }
      line_start = end + 1;
      ++line_no;
    }
  }

  void dir(const fs::path& path) {
    std::error_code ec;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      if (full) return;
      std::error_code type_ec;
      const auto type = it->symlink_status(type_ec).type();
      if (type_ec) continue;
      if (type == fs::file_type::directory) {
        if (!skipped_dir(it->path().filename().native())) dir(it->path());
      } else if (type == fs::file_type::regular) {
        file(it->path());
      }
    }
  }
};

} // namespace

std::expected<std::string, std::string> Tools::search(std::string_view pattern,
                                                      std::string_view path) const {
  RE2::Options options;
  options.set_log_errors(false);
  RE2 line_re(pattern, options);
  if (!line_re.ok()) return std::unexpected(fmt::format("Invalid regex: {}", line_re.error()));
  RE2 buffer_re(fmt::format("(?m:{})", pattern), options);
  if (!buffer_re.ok()) return std::unexpected(fmt::format("Invalid regex: {}", buffer_re.error()));
  auto resolved = paths::resolve(root, text::trim(path).empty() ? std::string_view(".") : path);
  if (!resolved) return std::unexpected(resolved.error());
  Searcher searcher{
      .root = root, .line_re = line_re, .buffer_re = buffer_re, .prefilter = line_local(pattern)};
  std::error_code ec;
  const auto type = fs::symlink_status(*resolved, ec).type();
  if (type == fs::file_type::directory)
    searcher.dir(*resolved);
  else if (type == fs::file_type::regular)
    searcher.file(*resolved);
  std::string out;
  for (const auto& line : searcher.lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  if (searcher.full) return out + "\n… more matches truncated";
  if (out.empty()) return std::string("No matches.");
  return out;
}

builtin::Result builtin::search(const Tools& tools, const Json& args) {
  return tools.search(text_arg(args, "pattern"), text_arg(args, "path"));
}

} // namespace agent::tools
