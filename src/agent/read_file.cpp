// read_file: a window of numbered lines, read as the file streams past.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "agent/builtin_tools.h"
#include "agent/file_access.h"
#include "agent/paths.h"
#include "bounded/bounded.h"
#include "text/text.h"

namespace agent::tools::builtin {

namespace {

constexpr std::size_t kBinaryProbe = 8000;
constexpr std::size_t kReadLines = 400;
constexpr std::size_t kReadBytes = 40960;
// Characters of a long first line kept: all that the result fed back to
// the model carries of it.
constexpr std::size_t kFirstLineChars = 16000;

// read_file's window, filled as the file streams past: only the lines shown
// are kept, the rest only counted. Each line is decoded on its own, which
// gives what decoding the whole file gave, since a byte that is not a
// continuation byte (a newline among them) always starts a new sequence.
class Window {
public:
  Window(std::int64_t first, std::optional<std::int64_t> end) : first_(first), end_(end) {}

  // `at` to `end`: the next bytes of the file, at least one.
  void add(const char* at, const char* end) {
    last_ = end[-1];
    if (!open() || line_no() < first_) {
      // Past the window, or a block that ends before it: lines are only counted.
      const auto lines =
          static_cast<std::int64_t>(text::count_newlines({at, static_cast<std::size_t>(end - at)}));
      if (!open() || line_no() + lines < first_) {
        newlines_ += lines;
        return;
      }
    }
    while (at < end) {
      const std::string_view rest(at, static_cast<std::size_t>(end - at));
      if (!open()) {
        newlines_ += static_cast<std::int64_t>(text::count_newlines(rest));
        break;
      }
      const std::size_t found = text::find_newline(rest);
      const char* newline = found == std::string_view::npos ? nullptr : at + found;
      const char* stop = newline ? newline : end;
      if (line_no() >= first_) keep(at, stop);
      if (!newline) break;
      if (line_no() >= first_)
        finish(true);
      else
        ++newlines_;
      at = newline + 1;
    }
  }

  std::string text() {
    const bool unended = last_ && *last_ != '\n';
    if (unended && open() && line_no() >= first_) finish(false);
    const std::int64_t total = newlines_ + (unended ? 1 : 0);
    if (shown_ == 0) return fmt::format("(file has {} lines)", total);
    out_.pop_back();
    if (shown_ < total)
      out_ += fmt::format("\n… {} more lines (use start_line {} to continue)", total - shown_,
                          shown_ + 1);
    return std::move(out_);
  }

private:
  std::int64_t line_no() const { return newlines_ + 1; }
  bool open() const {
    return !closed_ && (!end_ || line_no() <= *end_) &&
           line_no() - first_ < static_cast<std::int64_t>(kReadLines);
  }
  static bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

  // Bytes of the current line. Past the first line shown, a line whose
  // decoded part alone no longer fits is dropped as it comes.
  void keep(const char* at, const char* stop) {
    if (dropping_) return;
    if (folding_) { // the rest of a run already decoded as one U+FFFD
      while (at < stop && continuation(*at))
        ++at;
      if (at == stop) return;
      folding_ = false;
    }
    const std::size_t added = raw_.size();
    raw_.append(at, static_cast<std::size_t>(stop - at));
    const char* lead = stop;
    while (lead > at && continuation(lead[-1]))
      --lead;
    trail_ = lead == at ? trail_ + static_cast<std::size_t>(stop - at)
                        : static_cast<std::size_t>(stop - lead);
    if (trail_ > kTrailKept) {
      // A long run of continuation bytes is decoded now. After a sequence
      // that is not valid, the whole run is that sequence's one U+FFFD, so
      // the rest of it is skipped as it comes; otherwise each byte is one.
      const std::size_t run = raw_.size() - trail_;
      folding_ = run > 0 && folds(std::string_view(raw_).substr(run - 1));
      decoded_ += text::valid_utf8(raw_);
      raw_.clear();
      trail_ = 0;
    } else if (raw_.size() > kReadBytes + 8) {
      // Decoded up to the last byte that starts a sequence; only the new
      // bytes are looked at.
      std::size_t cut = raw_.size() - 1;
      while (cut > added && continuation(raw_[cut]))
        --cut;
      if (continuation(raw_[cut])) cut = 0;
      decoded_ += text::valid_utf8(std::string_view(raw_).substr(0, cut));
      raw_.erase(0, cut);
    }
    if (line_no() != first_ && decoded_.size() > kReadBytes + 1) {
      dropping_ = true;
      raw_.clear();
      decoded_.clear();
    }
    if (line_no() == first_ && decoded_.size() > kFirstLineChars) cut_first();
  }

  // The first line shown keeps its first kFirstLineChars characters; the
  // rest of it is skipped, and it ends the window.
  void cut_first() {
    if (text::char_count(decoded_) <= kFirstLineChars) return;
    decoded_ = std::string(text::first_chars(decoded_, kFirstLineChars));
    raw_.clear();
    dropping_ = true;
    cut_ = true;
  }

  // Whether continuation bytes after `lead` (a sequence's first byte and its
  // continuation bytes) fold into one U+FFFD: when the sequence it starts is
  // not a valid character, as the lossy decoding reads it.
  static bool folds(std::string_view lead) {
    const auto c = static_cast<unsigned char>(lead.front());
    const std::size_t n = c < 0x80           ? 1
                          : (c >> 5) == 0x6  ? 2
                          : (c >> 4) == 0xE  ? 3
                          : (c >> 3) == 0x1E ? 4
                                             : 0;
    if (n < 2 || lead.size() < n) return false;
    const std::string_view sequence = lead.substr(0, n);
    return text::valid_utf8(sequence) != sequence;
  }

  // The current line is complete; `ended` by a newline, whose "\r" goes.
  void finish(bool ended) {
    const std::int64_t n = line_no();
    trail_ = 0;
    folding_ = false;
    if (ended) ++newlines_;
    if (dropping_ && !cut_) {
      closed_ = true;
      return;
    }
    decoded_ += text::valid_utf8(raw_);
    raw_.clear();
    if (ended && !cut_ && !decoded_.empty() && decoded_.back() == '\r') decoded_.pop_back();
    if (n == first_) cut_first();
    if (cut_) closed_ = true;
    std::string entry = fmt::format("{}\t{}\n", n, decoded_);
    decoded_.clear();
    if (n != first_ && out_.size() + entry.size() > kReadBytes) {
      closed_ = true;
      return;
    }
    out_ += entry;
    shown_ = n;
  }

  const std::int64_t first_;
  const std::optional<std::int64_t> end_;
  std::int64_t newlines_ = 0;
  std::int64_t shown_ = 0;   // the last line shown, 0 for none
  std::optional<char> last_; // the last byte read
  bool closed_ = false;      // a line did not fit: the window is full
  bool dropping_ = false;    // the current line cannot fit
  bool cut_ = false;         // the first line shown was cut and is kept
  static constexpr std::size_t kTrailKept = 8;
  std::size_t trail_ = 0; // continuation bytes at the end of raw_
  bool folding_ = false;  // skipping a run that decoded to one U+FFFD
  std::string raw_;       // the current line's bytes not decoded yet
  std::string decoded_;   // its bytes decoded so far
  std::string out_;
};

} // namespace

Result read_file(const Tools& tools, const Json& args) {
  const std::string path = text_arg(args, "path");
  auto resolved = paths::resolve(tools.root, path);
  if (!resolved) return std::unexpected(resolved.error());
  const auto start_arg = int_arg(args, "start_line");
  const std::int64_t first = start_arg && *start_arg >= 2 ? *start_arg : 1;
  std::optional<std::int64_t> end;
  if (args.is_object() && args.contains("end_line") && !args["end_line"].is_null()) {
    if (auto given = int_arg(args, "end_line")) end = std::max<std::int64_t>(*given, 0);
  }
  // Streamed without a cap: only the window is kept.
  auto reader =
      bounded::Reader::open(*resolved, {.cap = bounded::kUnbounded, .block = bounded::kLargeBlock});
  if (!reader) {
    const auto& failure = reader.error();
    return std::unexpected(
        fmt::format("Cannot read {}: {}", path,
                    S_ISDIR(failure.mode) ? files::errno_text(EISDIR) : failure.reason));
  }
  Window window(first, end);
  while (true) {
    auto block = reader->next();
    if (!block)
      return std::unexpected(fmt::format("Cannot read {}: {}", path, block.error().reason));
    if (block->empty()) break;
    const std::uint64_t offset = reader->offset() - block->size();
    if (offset < kBinaryProbe &&
        std::memchr(block->data(), '\0',
                    std::min<std::uint64_t>(block->size(), kBinaryProbe - offset)))
      return std::unexpected(fmt::format("{} is a binary file.", path));
    window.add(block->data(), block->data() + block->size());
  }
  return window.text();
}

} // namespace agent::tools::builtin
