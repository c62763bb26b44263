/*
 * Carries out the built-in tools on a project folder: reading, listing, searching, writing and
 * running shell commands. Model paths are first resolved against the root; writes also pass a .git
 * check and then replace the file by renaming a finished temporary over it. Reads stream through a
 * window that keeps only the lines shown, and a search carries its results and buffers from file
 * to file in one object. Command output collects in a bounded buffer shared with the child's sink.
 * Failures come back as text for the model. A snapshot has to be taken before the write it is
 * meant to undo.
 */
#include "agent/tools.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>

#include "agent/diff.h"
#include "agent/paths.h"
#include "agent/text.h"
#include "agent/tool_schemas.h"
#include "evals/sandbox.h"
#include "proc/child.h"
#include "store/clock.h"
#include "text/text.h"

namespace agent::tools {

namespace fs = std::filesystem;

namespace {

// Only this many leading bytes are looked at for a NUL, so a file whose first NUL comes later
// counts as text.
constexpr std::size_t kBinaryProbe = 8000;
constexpr std::size_t kReadLines = 400;
constexpr std::size_t kReadBytes = 40960;
constexpr std::size_t kListLines = 400;
constexpr std::size_t kSearchMatches = 200;
constexpr std::uintmax_t kSearchMaxSize = 1048576;
constexpr std::size_t kSearchLineChars = 300;
constexpr std::size_t kEditMax = 16 * 1024 * 1024; // bytes a file may hold to be edited
constexpr std::size_t kReadBlock = 1 << 20;

bool is_binary(std::string_view bytes) {
  return bytes.substr(0, kBinaryProbe).find('\0') != std::string_view::npos;
}

// No byte has its high bit set; eight bytes at a time.
bool all_ascii(std::string_view bytes) {
  // The OR keeps any high bit once seen, so one test at the end covers all bytes. memcpy reads the
  // words without needing alignment, and the last bytes land in the low byte, which the mask also
  // covers. For "é" (C3 A9) the result is nonzero.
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

std::string errno_text(int error) {
  return std::generic_category().message(error);
}

std::string in_git(std::string_view path) {
  return fmt::format("Refusing {}: it is inside a .git folder.", path);
}

std::string too_large(std::string_view path) {
  return fmt::format("{} is too large to edit (over 16 MiB).", path);
}

// The path argument resolved inside the root, for a write: nothing inside a
// .git folder, links included (the resolved path has them followed).
std::expected<fs::path, std::string> writable(const fs::path& root, std::string_view path) {
  auto resolved = paths::resolve(root, path);
  if (!resolved) return std::unexpected(resolved.error());
  // Tested on the resolved path, so a link that leads into a .git folder is caught too; the
  // message still shows the path as it was given.
  if (paths::inside_git(root, *resolved)) return std::unexpected(in_git(path));
  return resolved;
}

std::string walk_text(const paths::WalkError& error) {
  // A link met on the way is reported as ELOOP, the same error the system gives when O_NOFOLLOW
  // meets a link.
  return errno_text(error.linked ? ELOOP : error.error);
}

// An existing file's bytes before a write, read through its folder without
// following links; `too_large` (and nothing read) past kEditMax bytes.
struct Held {
  std::string bytes;
  bool too_large = false;
};
std::expected<Held, std::string> read_held(const fs::path& root, const fs::path& path) {
  // The file is opened relative to its folder's descriptor. Renaming a parent folder or swapping
  // it for a link after the walk therefore does not change which file is read.
  auto parent = paths::open_parent(root, path);
  if (!parent) return std::unexpected(walk_text(parent.error()));
  const paths::Fd fd(::openat(parent->dir.get(), parent->name.c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(errno_text(errno));
  // O_NONBLOCK lets the open of a FIFO return at once, and this test then turns it away before a
  // read.
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("it is not a regular file."));
  Held held;
  if (S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) > kEditMax) {
    held.too_large = true;
    return held;
  }
  std::array<char, 65536> buffer;
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno_text(errno));
    if (got == 0) break;
    held.bytes.append(buffer.data(), static_cast<std::size_t>(got));
    // Tested again while reading because the file can grow after fstat. A fresh Held is returned,
    // so the bytes read so far are dropped.
    if (held.bytes.size() > kEditMax) return Held{.bytes = {}, .too_large = true};
  }
  return held;
}

// Replaces the file at `path` below the root with `content`: a temporary
// sibling is written and synced, then renamed over the file inside its
// folder, which is reached without following links. An existing file keeps
// its mode. `arg` is the path as the model gave it, for the messages.
std::expected<void, std::string> replace_file(const fs::path& root, const fs::path& path,
                                              std::string_view arg, std::string_view content,
                                              paths::Folders folders) {
  const auto cannot_write = [&](int error) {
    return std::unexpected(fmt::format("Cannot write {}: {}", arg, errno_text(error)));
  };
  if (paths::same(path, root)) return std::unexpected(fmt::format("{} is a directory.", arg));
  // `folders` decides whether missing parent folders are made on the way. A failure while making
  // one gets its own message below, since the file itself was not reached.
  auto parent = paths::open_parent(root, path, folders);
  if (!parent && parent.error().creating)
    return std::unexpected(fmt::format("Cannot create folder: {}", walk_text(parent.error())));
  if (!parent) return cannot_write(parent.error().linked ? ELOOP : parent.error().error);
  const int dir = parent->dir.get();
  const char* name = parent->name.c_str();
  struct stat info;
  // Looks at the name itself and not at a link's target. ENOENT is the one failure that means a
  // new file; other errors end the write before anything is created.
  const bool exists = ::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return cannot_write(errno);
  if (exists && S_ISDIR(info.st_mode))
    return std::unexpected(fmt::format("{} is a directory.", arg));
  // A rename would replace the link and leave its target as it was, so links are refused.
  if (exists && S_ISLNK(info.st_mode)) return cannot_write(ELOOP);
  if (exists && S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) > kEditMax)
    return std::unexpected(too_large(arg));

  // The temporary lies in the same folder because a rename cannot cross file systems. With O_EXCL
  // a name already taken makes the open fail, so an existing file is not overwritten.
  const std::string temp = fmt::format(".corvanthis-{}.tmp", store::new_uuid().substr(0, 8));
  const int fd =
      ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return cannot_write(errno);
  // The mode given to open is reduced by the umask, so an existing file's mode is set again in
  // full; 07777 also carries the setuid, setgid and sticky bits. A new file keeps 0666 less the
  // umask.
  int error =
      exists && S_ISREG(info.st_mode) && ::fchmod(fd, info.st_mode & 07777) != 0 ? errno : 0;
  // From here each step runs only while `error` is 0, so the first failure is the one reported.
  // The close is the exception: it runs in any case, or the descriptor would leak.
  if (error == 0) error = proc::write_all(fd, content.data(), content.size());
  // Synced before the rename, so that after a crash the name does not point to a file whose data
  // was not yet on disk.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::renameat(dir, temp.c_str(), dir, name) != 0) error = errno;
  // Whatever failed, the temporary is removed and the old file is still in place. The error was
  // saved beforehand, so the unlink cannot change the message.
  if (error != 0) {
    (void)::unlinkat(dir, temp.c_str(), 0);
    return cannot_write(error);
  }
  return {};
}

// Occurrences of `needle` scanned from the start, without overlaps.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  // Each search goes on behind the last hit, so "aa" is found once in "aaa". The needle must not
  // be empty: it would match at the same position forever.
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

// read_file's window, filled as the file streams past: only the lines shown
// are kept, the rest only counted. Each line is decoded on its own, which
// gives what decoding the whole file gave, since a byte that is not a
// continuation byte (a newline among them) always starts a new sequence.
class Window {
public:
  // `first` must be at least 1, because shown_ uses 0 for "nothing shown". Both bounds are 1-based
  // and inclusive; an `end` of 0 shows no line and leaves just the count.
  Window(std::int64_t first, std::optional<std::int64_t> end) : first_(first), end_(end) {}

  // `at` to `end`: the next bytes of the file, at least one.
  void add(const char* at, const char* end) {
    // Goes through the block line by line. A line cut off by the end of the block stays in the
    // buffers and is carried on by the next call, so blocks may end anywhere.
    while (at < end) {
      if (!open()) { // past the window: lines are only counted
        for (const char* p = at;
             (p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr; ++p)
          ++newlines_;
        break;
      }
      const char* newline = static_cast<const char*>(std::memchr(at, '\n', end - at));
      const char* stop = newline ? newline : end;
      if (line_no() >= first_) keep(at, stop);
      if (!newline) break;
      if (line_no() >= first_)
        finish(true);
      else
        ++newlines_;
      at = newline + 1;
    }
    // text() needs the last byte to tell whether the file ends in the middle of a line.
    last_ = end[-1];
  }

  std::string text() {
    // A file's last line may lack its newline and is finished here. "a\nb" has one newline and
    // "a\nb\n" two, yet both count as 2 lines; an empty file has 0.
    const bool unended = last_ && *last_ != '\n';
    if (unended && open() && line_no() >= first_) finish(false);
    const std::int64_t total = newlines_ + (unended ? 1 : 0);
    if (shown_ == 0) return fmt::format("(file has {} lines)", total);
    out_.pop_back();
    if (shown_ < total)
      out_ += fmt::format("\n… {} more lines (use start_line {} to continue)", total - shown_,
                          shown_ + 1);
    // Moves the result out, so text() may be called once, after the last add().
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
    // The skip can span several calls: a block made up entirely of continuation bytes leaves
    // folding_ set for the next one.
    if (folding_) { // the rest of a run already decoded as one U+FFFD
      while (at < stop && continuation(*at))
        ++at;
      if (at == stop) return;
      folding_ = false;
    }
    const std::size_t added = raw_.size();
    raw_.append(at, static_cast<std::size_t>(stop - at));
    // Steps back over the continuation bytes at the end of the new piece. If the whole piece
    // consists of them, the run began earlier and its length is added up; otherwise the run starts
    // within this piece.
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
      // `run` is the index of the first byte of the trailing run, so run - 1 is the byte that
      // would lead it. At 0 the run has no lead byte here and nothing is folded.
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
      // The new bytes held no lead byte: nothing is decoded this time, and the run check above
      // takes over once the run passes kTrailKept.
      if (continuation(raw_[cut])) cut = 0;
      decoded_ += text::valid_utf8(std::string_view(raw_).substr(0, cut));
      raw_.erase(0, cut);
    }
    // The 1 allows for a "\r" that finish() may still remove; beyond that the line cannot fit even
    // in an empty output. The first line is exempt, since it is shown however long it is.
    if (line_no() != first_ && decoded_.size() > kReadBytes + 1) {
      dropping_ = true;
      raw_.clear();
      decoded_.clear();
    }
  }

  // Whether continuation bytes after `lead` (a sequence's first byte and its
  // continuation bytes) fold into one U+FFFD: when the sequence it starts is
  // not a valid character, as the lossy decoding reads it.
  static bool folds(std::string_view lead) {
    const auto c = static_cast<unsigned char>(lead.front());
    // The high bits of the lead byte give the sequence's length: C3 >> 5 is 6, so two bytes. ASCII
    // gives 1 and a byte that cannot lead gives 0, and neither folds.
    const std::size_t n = c < 0x80           ? 1
                          : (c >> 5) == 0x6  ? 2
                          : (c >> 4) == 0xE  ? 3
                          : (c >> 3) == 0x1E ? 4
                                             : 0;
    if (n < 2 || lead.size() < n) return false;
    const std::string_view sequence = lead.substr(0, n);
    // Decoding changes a sequence only where it is not valid, so a difference is the sign that it
    // was replaced.
    return text::valid_utf8(sequence) != sequence;
  }

  // The current line is complete; `ended` by a newline, whose "\r" goes.
  void finish(bool ended) {
    // Taken before the newline is counted, because line_no() is derived from that count.
    const std::int64_t n = line_no();
    trail_ = 0;
    folding_ = false;
    // Counted even when the line is then left out for lack of room, so the total in the closing
    // note stays right.
    if (ended) ++newlines_;
    if (dropping_) {
      closed_ = true;
      return;
    }
    decoded_ += text::valid_utf8(raw_);
    raw_.clear();
    if (ended && !decoded_.empty() && decoded_.back() == '\r') decoded_.pop_back();
    std::string entry = fmt::format("{}\t{}\n", n, decoded_);
    decoded_.clear();
    // The limit covers the line numbers and tabs as well as the text. The first line goes in
    // regardless of its size, so continuing from a given start_line gets past it.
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
  // A valid sequence has at most three continuation bytes, so a longer run than this cannot belong
  // to one character and need not be kept whole.
  static constexpr std::size_t kTrailKept = 8;
  std::size_t trail_ = 0; // continuation bytes at the end of raw_
  bool folding_ = false;  // skipping a run that decoded to one U+FFFD
  std::string raw_;       // the current line's bytes not decoded yet
  std::string decoded_;   // its bytes decoded so far
  std::string out_;
};

std::expected<std::string, std::string> read_file(const fs::path& root, const Json& args) {
  const std::string path = text_arg(args, "path");
  auto resolved = paths::resolve(root, path);
  if (!resolved) return std::unexpected(resolved.error());
  const auto start_arg = int_arg(args, "start_line");
  // A start that is missing, unreadable, zero or negative means the first line.
  const std::int64_t first = start_arg && *start_arg >= 2 ? *start_arg : 1;
  std::optional<std::int64_t> end;
  if (args.is_object() && args.contains("end_line") && !args["end_line"].is_null()) {
    // A negative end becomes 0, for which the window shows nothing and reports how many lines
    // there are. An end that cannot be read as a number counts as not given.
    if (auto given = int_arg(args, "end_line")) end = std::max<std::int64_t>(*given, 0);
  }
  // Non-blocking, so that opening a FIFO cannot hang the run.
  const paths::Fd fd(::open(resolved->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0)
    return std::unexpected(fmt::format("Cannot read {}: {}", path, errno_text(errno)));
  struct stat info;
  if (::fstat(fd.get(), &info) != 0)
    return std::unexpected(fmt::format("Cannot read {}: {}", path, errno_text(errno)));
  // Folders are let through here: read() then fails with EISDIR, and the message says what the
  // path is.
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
    return std::unexpected(fmt::format("Cannot read {}: it is not a regular file.", path));
  Window window(first, end);
  std::vector<char> block(kReadBlock);
  std::size_t offset = 0;
  while (true) {
    const ssize_t got = ::read(fd.get(), block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(fmt::format("Cannot read {}: {}", path, errno_text(errno)));
    if (got == 0) break;
    const auto n = static_cast<std::size_t>(got);
    // A read may return less than the probe length, so the probe can span blocks: after 5000 bytes
    // the next block is tested for its first 3000. The test runs before the block enters the
    // window.
    if (offset < kBinaryProbe &&
        std::memchr(block.data(), '\0', std::min(n, kBinaryProbe - offset)))
      return std::unexpected(fmt::format("{} is a binary file.", path));
    offset += n;
    window.add(block.data(), block.data() + n);
  }
  return window.text();
}

std::expected<std::string, std::string> edit_file(const fs::path& root, const Json& args) {
  const std::string path = text_arg(args, "path");
  auto resolved = writable(root, path);
  if (!resolved) return std::unexpected(resolved.error());
  const std::string old_text = text_arg(args, "old_text");
  if (old_text.empty()) return std::unexpected("old_text is empty.");
  auto held = read_held(root, *resolved);
  if (!held) return std::unexpected(fmt::format("Cannot read {}: {}", path, held.error()));
  if (held->too_large) return std::unexpected(too_large(path));
  const std::string& bytes = held->bytes;
  // Decoding replaces invalid bytes, so any difference means the file is not UTF-8. Editing the
  // decoded form would rewrite bytes the model did not ask to change.
  if (text::valid_utf8(bytes) != bytes)
    return std::unexpected(fmt::format("{} is not valid UTF-8 text.", path));
  const std::size_t count = count_occurrences(bytes, old_text);
  if (count == 0)
    return std::unexpected("old_text was not found. Read the file and copy the text exactly.");
  if (count > 1)
    return std::unexpected(fmt::format(
        "old_text appears {} times; include more surrounding lines so it is unique.", count));
  std::string content = bytes;
  // The count was 1, so the first hit is the one meant. new_text may be missing or empty, which
  // deletes the snippet.
  content.replace(content.find(old_text), old_text.size(), text_arg(args, "new_text"));
  // The file was just read, so its folder exists and none is to be created.
  if (auto wrote = replace_file(root, *resolved, path, content, paths::Folders::Existing); !wrote)
    return std::unexpected(wrote.error());
  return fmt::format("Edited {}.", paths::rel(root, *resolved));
}

// Creates or replaces the file at `path` inside the root, with its folders.
std::expected<fs::path, std::string> write_inside(const fs::path& root, std::string_view path,
                                                  std::string_view content) {
  auto resolved = writable(root, path);
  if (!resolved) return std::unexpected(resolved.error());
  // The path as given goes along for error messages, while the resolved path decides where the
  // file is written.
  if (auto wrote = replace_file(root, *resolved, path, content, paths::Folders::Create); !wrote)
    return std::unexpected(wrote.error());
  return *resolved;
}

std::expected<std::string, std::string> write_file(const fs::path& root, const Json& args) {
  const std::string content = text_arg(args, "content");
  auto written = write_inside(root, text_arg(args, "path"), content);
  if (!written) return std::unexpected(written.error());
  return fmt::format("Wrote {} ({} lines).", paths::rel(root, *written),
                     std::count(content.begin(), content.end(), '\n') + 1);
}

void walk(const fs::path& dir, int level, int max_depth, std::vector<std::string>& lines,
          bool& truncated) {
  if (level > max_depth || lines.size() >= kListLines || truncated) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that cannot be opened adds no lines; its own name has already been listed by the
  // caller.
  if (ec) return;
  std::vector<std::pair<std::string, bool>> entries; // name, is folder
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // The entry itself is looked at, not a link's target. A link to a folder is thus listed
    // without a slash and not entered, so links cannot send the walk round in circles.
    const bool folder = it->symlink_status(type_ec).type() == fs::file_type::directory;
    entries.emplace_back(it->path().filename().string(), !type_ec && folder);
  }
  // The system gives entries in no fixed order; sorting makes the listing the same from run to
  // run.
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, folder] : entries) {
    if (name == ".DS_Store") continue;
    lines.push_back(std::string(static_cast<std::size_t>(2 * (level - 1)), ' ') +
                    text::valid_utf8(name) + (folder ? "/" : ""));
    // Skipped folders such as node_modules appear by name, but their contents do not.
    if (folder && !skipped_dir(name)) walk(dir / name, level + 1, max_depth, lines, truncated);
    if (truncated) return;
    // `truncated` is shared by all levels, so once the marker line is added each caller returns
    // too and the marker stays last.
    if (lines.size() >= kListLines) {
      lines.push_back("… listing truncated");
      truncated = true;
      return;
    }
  }
}

std::expected<std::string, std::string> list_files(const fs::path& root, const Json& args) {
  const std::string path = text_arg(args, "path");
  const std::string_view trimmed = text::trim(path);
  auto resolved = paths::resolve(root, trimmed.empty() ? "." : path);
  std::error_code ec;
  if (!resolved || !fs::is_directory(*resolved, ec))
    return std::unexpected(fmt::format("{} is not a directory.", path));
  const int depth =
      static_cast<int>(std::clamp<std::int64_t>(int_arg(args, "depth").value_or(3), 1, 6));
  std::vector<std::string> lines;
  bool truncated = false;
  walk(*resolved, 1, depth, lines, truncated);
  if (lines.empty()) return std::string("(empty directory)");
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// Whether the pattern means the same on a line as its multi-line form means
// at that line inside the whole text: not so with \A and \z, or with flags
// turned off ("(?-m)" among them). Other text only makes the check stricter.
bool line_local(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      // "\Afoo" can match at the start of every line taken alone, but just once in the whole text,
      // so testing the whole text first would lose matches.
      if (i + 1 < pattern.size() && (pattern[i + 1] == 'A' || pattern[i + 1] == 'z')) return false;
      // Skips the escaped character, so the second backslash of "\\A" is not taken for the start
      // of "\A".
      ++i;
    } else if (pattern.substr(i, 2) == "(?") {
      // Reads the flags up to ":" or ")". In "(?i-m:x)" the "-" turns multi-line mode off again
      // inside the wrapped pattern.
      for (std::size_t j = i + 2; j < pattern.size() && pattern[j] != ':' && pattern[j] != ')'; ++j)
        if (pattern[j] == '-') return false;
    }
  }
  return true;
}

// Search state over one walk.
struct Searcher {
  // The root and both expressions are held by reference and must outlive the searcher.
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
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uintmax_t>(info.st_size) > kSearchMaxSize) {
      ::close(fd);
      return;
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    // The buffer is kept between files and only grows. The extra byte makes even an empty file
    // allocate it, so the view below does not start from a null pointer.
    if (capacity < size + 1) {
      capacity = std::max<std::size_t>(size + 1, 65536);
      storage = std::make_unique<char[]>(capacity);
    }
    std::size_t n = 0;
    // Reads no more than the size seen by fstat. If the file shrank or a read fails, the bytes
    // read so far are searched.
    while (n < size) {
      const ssize_t got = ::read(fd, storage.get() + n, size - n);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      n += static_cast<std::size_t>(got);
    }
    ::close(fd);
    std::string_view buffer(storage.get(), n);
    if (is_binary(buffer)) return;
    // Lines as read_file splits them, so that "$" meets each line's end: a
    // "\r" before a "\n" goes (decoding keeps both where they are).
    if (std::memchr(buffer.data(), '\r', buffer.size())) {
      unix_ends.clear();
      // Copies the stretches between "\r" bytes and puts a "\r" back unless "\n" follows:
      // "a\r\nb\rc" becomes "a\nb\rc".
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
    // ASCII bytes are the same before and after decoding, so this answer is final. Other files are
    // tested after decoding, because a replacement character may match where the raw bytes did
    // not.
    if (prefilter && ascii && !RE2::PartialMatch(buffer, buffer_re)) return;
    const std::string text = text::valid_utf8(buffer);
    if (prefilter && !ascii && !RE2::PartialMatch(text, buffer_re)) return;
    const std::string_view all = text;
    std::string rel;
    // Only lines around candidate matches are tested on their own.
    std::size_t line_start = 0, line_no = 1;
    while (line_start < all.size()) {
      if (prefilter) {
        // The search restarts at the beginning of a line, so "^" may match there as it does on the
        // line alone.
        re2::StringPiece input(all.data() + line_start, all.size() - line_start);
        re2::StringPiece hit;
        if (!buffer_re.Match(input, 0, input.size(), RE2::UNANCHORED, &hit, 1)) return;
        const std::size_t hit_at = static_cast<std::size_t>(hit.data() - all.data());
        // Moves on to the line in which the hit begins, counting the newlines passed so that
        // line_no stays in step with line_start.
        for (std::size_t p = line_start; p < hit_at; ++p)
          if (all[p] == '\n') ++line_no, line_start = p + 1;
        // A pattern that matches empty text can hit behind the last newline, where there is no
        // line to report.
        if (line_start >= all.size()) return;
      }
      std::size_t end = all.find('\n', line_start);
      if (end == std::string_view::npos) end = all.size();
      const std::string_view line = all.substr(line_start, end - line_start);
      // The line test decides, because a hit in the whole text may cross lines: "a\sb" matches
      // "a\nb" but neither of its lines.
      if (RE2::PartialMatch(line, line_re)) {
        // The mark is set by a match that no longer fits, so a search with exactly 200 matches is
        // not reported as cut.
        if (lines.size() >= kSearchMatches) {
          full = true;
          return;
        }
        // Worked out at the file's first match, as most files have none.
        if (rel.empty()) rel = paths::rel(root, path);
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
      // Links are neither followed nor searched, which also rules out cycles. An entry whose type
      // cannot be read is left out.
      const auto type = it->symlink_status(type_ec).type();
      if (type_ec) continue;
      if (type == fs::file_type::directory) {
        // The skip applies to folders met on the way down. One named as the search path itself,
        // such as "build", is searched.
        if (!skipped_dir(it->path().filename().native())) dir(it->path());
      } else if (type == fs::file_type::regular) {
        file(it->path());
      }
    }
  }
};

} // namespace

bool skipped_dir(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kSkipped = {
      "node_modules", ".git", "target", "dist", "build", ".next", ".venv", "venv", "__pycache__"};
  return std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end();
}

std::string text_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  // A missing key, a wrong type and an empty string look the same to the caller.
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::int64_t> int_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Tested first because is_number_integer() is also true for unsigned values, and one above the
  // signed maximum would wrap in the plain conversion.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    // Converting a double that does not fit is undefined, so the bounds come first. The upper
    // literal rounds to 2^63, which is why equality counts as too large. 3.9 gives 3.
    const double v = std::trunc(it->get<double>());
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775807.0) return kMax;
    if (v <= -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_string()) {
    std::string_view s = text::trim(it->get_ref<const std::string&>());
    // from_chars takes no leading "+", so it is removed: "+12" gives 12.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The whole text must be a number: " 7 " gives 7 after trimming, "7x" gives none. Digits that
    // overflow give none as well, unlike JSON numbers, which are held at the limits.
    if (ec != std::errc() || end != s.data() + s.size() || s == "-") return std::nullopt;
    return value;
  }
  return std::nullopt;
}

bool needs_approval(types::Access access, std::string_view name) {
  switch (access) {
  case types::Access::ReadOnly:
    return false;
  case types::Access::Ask:
    return name == "edit_file" || name == "write_file" || name == "run_command" ||
           name == "generate_image";
  case types::Access::Auto:
    return name == "run_command";
  }
  return false;
}

std::vector<Json> offered(bool writable, bool images) {
  std::vector<Json> out;
  for (auto& schema : all_schemas()) {
    const std::string name = schema["function"]["name"].get<std::string>();
    const bool read = name == "list_files" || name == "read_file" || name == "search";
    // A read-only run keeps just the three reading tools, whatever `images` says, since image
    // generation saves a file.
    if (!writable && !read) continue;
    if (name == "generate_image" && !images) continue;
    out.push_back(std::move(schema));
  }
  return out;
}

std::string truncate_middle(std::string_view text) {
  constexpr std::size_t kWhole = 8192, kHead = 3072, kTail = 5120;
  // Head and tail add up to exactly this limit. For 10000 ASCII bytes the head ends at 3072 and
  // the tail starts at 4880, so 1808 bytes are omitted.
  if (text.size() <= kWhole) return std::string(text);
  const auto continuation = [&](std::size_t at) {
    return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
  };
  std::size_t head = kHead;
  // Both cuts move towards the omitted part until they meet the start of a character, so neither
  // piece splits one or grows past its share.
  while (head > 0 && continuation(head))
    --head;
  std::size_t tail = text.size() - kTail;
  while (tail < text.size() && continuation(tail))
    ++tail;
  return fmt::format("{}\n… output truncated ({} bytes omitted) …\n{}", text.substr(0, head),
                     tail - head, text.substr(tail));
}

std::expected<std::string, std::string> Tools::execute_with(std::string_view name,
                                                            const Json& args) const {
  if (name == "search") return search(text_arg(args, "pattern"), text_arg(args, "path"));
  if (name == "read_file") return read_file(root, args);
  if (name == "edit_file") return edit_file(root, args);
  if (name == "list_files") return list_files(root, args);
  if (name == "write_file") return write_file(root, args);
  // Reached also by tools that need more than arguments, such as run_command, which has its own
  // method taking a time limit and a stop flag.
  return std::unexpected(fmt::format("Unknown tool {}.", name));
}

std::expected<std::string, std::string> Tools::search(std::string_view pattern,
                                                      std::string_view path) const {
  RE2::Options options;
  // Errors in the model's pattern are returned as text, so RE2 need not log them as well.
  options.set_log_errors(false);
  RE2 line_re(pattern, options);
  if (!line_re.ok()) return std::unexpected(fmt::format("Invalid regex: {}", line_re.error()));
  // Wrapped in a group so that the flag covers the whole pattern, alternatives included: "^a|b$"
  // becomes "(?m:^a|b$)". The first form is checked before this, so its error quotes the pattern
  // without the wrapping.
  RE2 buffer_re(fmt::format("(?m:{})", pattern), options);
  if (!buffer_re.ok()) return std::unexpected(fmt::format("Invalid regex: {}", buffer_re.error()));
  auto resolved = paths::resolve(root, text::trim(path).empty() ? std::string_view(".") : path);
  if (!resolved) return std::unexpected(resolved.error());
  Searcher searcher{
      .root = root, .line_re = line_re, .buffer_re = buffer_re, .prefilter = line_local(pattern)};
  std::error_code ec;
  // Anything but a folder or a regular file leaves the list empty and ends as "No matches.".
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

std::string Tools::preview(std::string_view name, const Json& args) const {
  if (name == "edit_file") {
    const std::string path = text_arg(args, "path");
    const std::string old_text = text_arg(args, "old_text");
    const std::string new_text = text_arg(args, "new_text");
    if (auto resolved = paths::resolve(root, path)) {
      // Shows the real diff only where the edit can apply: readable, valid UTF-8, and one
      // occurrence. Otherwise the two texts are shown as given.
      if (auto held = read_held(root, *resolved);
          held && !held->too_large && text::valid_utf8(held->bytes) == held->bytes &&
          !old_text.empty() && count_occurrences(held->bytes, old_text) == 1) {
        std::string changed = held->bytes;
        changed.replace(changed.find(old_text), old_text.size(), new_text);
        return diff::unified(path, held->bytes, changed);
      }
    }
    std::string out = fmt::format("--- a/{}\n+++ b/{}\n", path, path);
    const auto pieces = [&](char sign, std::string_view text) {
      std::size_t start = 0;
      while (true) {
        const std::size_t end = text.find('\n', start);
        out += sign;
        out += text.substr(start, end == std::string_view::npos ? end : end - start);
        out += '\n';
        if (end == std::string_view::npos) break;
        start = end + 1;
      }
    };
    pieces('-', old_text);
    pieces('+', new_text);
    return truncate_chars(out, 6000);
  }
  if (name == "write_file") {
    const std::string path = text_arg(args, "path");
    std::optional<std::string> old;
    if (auto resolved = paths::resolve(root, path))
      if (auto held = read_held(root, *resolved); held && !held->too_large)
        old = text::valid_utf8(held->bytes);
    return diff::unified(path, old, text_arg(args, "content"));
  }
  if (name == "run_command") return text_arg(args, "command");
  if (name == "generate_image") {
    std::string aspect = "default";
    if (args.is_object() && args.contains("aspect_ratio") && args["aspect_ratio"].is_string())
      aspect = args["aspect_ratio"].get<std::string>();
    return fmt::format("Generate an image and save it as {}\nAspect ratio: {}\nPrompt: {}\n\n☁ "
                       "This prompt is sent to the image provider.",
                       text_arg(args, "path"), aspect,
                       truncate_chars(text_arg(args, "prompt"), 1500));
  }
  return {};
}

// Checks a path for an image and, once the image's type is known, fits the extension to it:
// "a/hero.png" with "image/jpeg" becomes "a/hero.jpg". Without a type the trimmed path is returned
// after the checks.
std::expected<std::string, std::string>
Tools::image_path(std::string_view path, std::optional<std::string_view> type) const {
  const std::string trimmed(text::trim(path));
  const std::string lowered = text::ascii_lower(trimmed);
  const auto dot = lowered.rfind('.');
  const std::string extension = dot == std::string::npos ? std::string() : lowered.substr(dot + 1);
  if (extension != "png" && extension != "jpg" && extension != "jpeg")
    return std::unexpected(std::string("path must end in .png or .jpg."));
  if (auto resolved = writable(root, trimmed); !resolved) return std::unexpected(resolved.error());
  if (!type) return trimmed;
  // A type not named here counts as PNG. WebP cannot be asked for by path, but the result may end
  // in .webp when the image has that type.
  const std::string_view wanted = *type == "image/jpeg" || *type == "image/jpg" ? "jpg"
                                  : *type == "image/webp"                       ? "webp"
                                                                                : "png";
  // ".jpeg" is kept for a JPEG image, although "jpg" is the spelling used when an extension is
  // changed.
  if (extension == wanted || (extension == "jpeg" && wanted == "jpg")) return trimmed;
  std::string changed = fmt::format("{}.{}", trimmed.substr(0, dot), wanted);
  // The new extension names a different file, possibly a link, so it has to pass the checks again.
  if (auto resolved = writable(root, changed); !resolved) return std::unexpected(resolved.error());
  return changed;
}

std::expected<std::string, std::string> Tools::write_bytes(std::string_view path,
                                                           std::string_view bytes) const {
  auto written = write_inside(root, path, bytes);
  if (!written) return std::unexpected(written.error());
  return paths::rel(root, *written);
}

std::optional<std::string> Tools::refuse_write(std::string_view path) const {
  auto resolved = paths::resolve(root, path);
  // A path that does not resolve is not refused here; the write itself reports that error.
  if (!resolved) return std::nullopt;
  if (paths::inside_git(root, *resolved)) return in_git(path);
  std::error_code ec;
  const auto status = fs::symlink_status(*resolved, ec);
  // On failure file_size returns the largest value and sets `ec`, so the size test alone would
  // call the file too large. `ec` must be read after the call, hence its place at the end.
  if (fs::is_regular_file(status) && fs::file_size(*resolved, ec) > kEditMax && !ec)
    return too_large(path);
  return std::nullopt;
}

std::expected<Snapshot, std::string> Tools::snapshot(std::string_view path) const {
  auto resolved = writable(root, path);
  if (!resolved) return std::unexpected(resolved.error());
  // An unset `original` means there was no file, so undoing has to remove one; an empty file gives
  // an empty vector instead.
  Snapshot snap{.path = *resolved, .created_dirs = {}, .original = std::nullopt};
  std::error_code ec;
  const auto status = fs::symlink_status(*resolved, ec);
  if (fs::is_directory(status)) return std::unexpected(fmt::format("{} is a directory.", path));
  if (fs::exists(status)) {
    auto held = read_held(root, *resolved);
    if (!held) return std::unexpected(fmt::format("Cannot read {}: {}", path, held.error()));
    if (held->too_large) return std::unexpected(too_large(path));
    std::vector<std::byte> original(held->bytes.size());
    std::transform(held->bytes.begin(), held->bytes.end(), original.begin(),
                   [](char c) { return static_cast<std::byte>(c); });
    snap.original = std::move(original);
  }
  // Collects the folders the write will have to make, climbing from the file to the first one that
  // exists. For a/b/c.txt in an empty root it finds a/b and then a, and the reversal below puts a
  // first.
  for (fs::path dir = resolved->parent_path(); paths::within(dir, root) && !fs::exists(dir, ec);
       dir = dir.parent_path()) {
    snap.created_dirs.push_back(dir);
    // The top of the file system is its own parent, so the climb would not end there by itself.
    if (dir == dir.parent_path()) break;
  }
  std::reverse(snap.created_dirs.begin(), snap.created_dirs.end());
  return snap;
}

namespace {

// What a command printed, in bounded memory: the first bytes, a ring of the
// last bytes, and the count of all.
class Capture {
public:
  static constexpr std::size_t kHead = 16384, kTail = 16384;

  void add(std::string_view chunk) {
    std::lock_guard lock(mutex_);
    total_ += chunk.size();
    // The first bytes fill the head and the rest goes to the ring: with 16000 bytes held, a chunk
    // of 1000 gives 384 to the head and 616 to the ring. The inner min keeps the unsigned
    // subtraction from wrapping.
    const std::size_t to_head = std::min(chunk.size(), kHead - std::min(kHead, head_.size()));
    head_.append(chunk.substr(0, to_head));
    chunk.remove_prefix(to_head);
    // Earlier bytes of a large chunk would be overwritten at once. Cutting them also ensures that
    // the two copies below stay within the ring.
    if (chunk.size() >= kTail) chunk = chunk.substr(chunk.size() - kTail);
    // Written in at most two pieces around the ring's end.
    const std::size_t first = std::min(chunk.size(), kTail - next_);
    // With next_ at 16000, 1000 bytes go as 384 up to the end and 616 from the start, leaving
    // next_ at 616.
    std::memcpy(ring_.data() + next_, chunk.data(), first);
    std::memcpy(ring_.data(), chunk.data() + first, chunk.size() - first);
    next_ = (next_ + chunk.size()) % kTail;
    filled_ = std::min(kTail, filled_ + chunk.size());
  }

  // Decoded with replacement, then cut in the middle.
  std::string text() const {
    std::lock_guard lock(mutex_);
    std::string tail;
    // Until the ring is full its bytes start at index 0; once full, next_ points at the oldest
    // byte, so reading starts there and wraps.
    if (filled_ < kTail) {
      tail.assign(ring_.data(), filled_);
    } else {
      tail.assign(ring_.data() + next_, kTail - next_);
      tail.append(ring_.data(), next_);
    }
    // Equal sizes mean nothing was lost. The parts are joined before decoding, so a character
    // split between head and ring comes out whole.
    if (head_.size() + tail.size() == total_)
      return truncate_middle(text::valid_utf8(head_ + tail));
    // Bytes were dropped between head and tail: cut each side on its own.
    const std::string head = text::valid_utf8(head_);
    const std::string end = text::valid_utf8(tail);
    const auto continuation = [](std::string_view s, std::size_t at) {
      return (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80;
    };
    std::size_t h = std::min<std::size_t>(3072, head.size());
    while (h > 0 && h < head.size() && continuation(head, h))
      --h;
    std::size_t t = end.size() > 5120 ? end.size() - 5120 : 0;
    while (t < end.size() && continuation(end, t))
      ++t;
    // Counts what fell out of the ring along with what is cut here: 100000 ASCII bytes leave
    // 100000 - 3072 - 5120 = 91808.
    const std::size_t omitted = total_ - h - (end.size() - t);
    return fmt::format("{}\n… output truncated ({} bytes omitted) …\n{}", head.substr(0, h),
                       omitted, end.substr(t));
  }

private:
  mutable std::mutex mutex_;
  std::string head_;
  std::vector<char> ring_ = std::vector<char>(kTail);
  std::size_t next_ = 0;   // where the next tail byte goes
  std::size_t filled_ = 0; // tail bytes held, up to kTail
  std::size_t total_ = 0;
};

} // namespace

CommandResult Tools::run_command(std::string_view command, std::chrono::seconds limit,
                                 const std::atomic<bool>& stop) const {
  // Confined: the reporter says how the shell ended on the status pipe, and
  // the workspace's private folder is its temporary folder.
  std::optional<evals::sandbox::StatusPipe> status;
  // Declared outside the block below so that the folder's object is held until the command has
  // ended.
  std::shared_ptr<const evals::sandbox::PrivateTemp> temp;
  std::vector<std::string> argv = {"sh", "-lc", std::string(command)};
  if (sandboxed) {
    status.emplace();
    if (!status->ok())
      return {.ok = false,
              .text = fmt::format("Error: could not start the shell: {}",
                                  std::error_code(errno, std::generic_category()).message())};
    temp = evals::sandbox::private_temp(root);
    argv = evals::sandbox::argv(root, {}, "-lc", command,
                                {.private_temp = temp->path(), .status_fd = status->write_fd()});
  }
  // Shared with the sink, which keeps its own reference, so a chunk that arrives late still finds
  // the buffer alive.
  auto capture = std::make_shared<Capture>();
  proc::Options options{.program = argv.front(),
                        .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                        .dir = root,
                        .env = {},
                        .sink = [capture](std::string_view chunk) { capture->add(chunk); }};
  // The reporter inside the child writes to this descriptor, so it has to stay open across the
  // spawn.
  if (status) options.keep_fds = {status->write_fd()};
  auto child = proc::Child::spawn(options);
  // A pipe's reader sees the end only when every write end is closed, so the parent gives up its
  // copy. Doing it before the check below covers a failed spawn as well.
  if (status) status->close_write();
  if (!child) {
    if (sandboxed && child.error().not_found)
      return {.ok = false,
              .text = "Error: could not start the shell: bwrap is not installed (or "
                      "is not on the PATH)."};
    return {.ok = false,
            .text = fmt::format("Error: could not start the shell: {}", child.error().message)};
  }
  // The steady clock keeps the limit right when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<proc::Exit> exit;
  bool timed_out = false;
  while (!exit) {
    // Looked at between waits of at most 150 ms, so a stop takes effect soon. The whole process
    // group is killed, and the output so far is not returned.
    if (stop.load()) {
      child->kill_group();
      return {.stopped = true};
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      exit = child->kill_group();
      timed_out = true;
      break;
    }
    const auto wait = std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(150),
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    auto waited = child->wait_for(wait);
    // A failed wait ends the command like a kill, while a wait that merely ran out leaves `exit`
    // unset and the loop goes round again.
    if (!waited) {
      exit = child->kill_group();
      break;
    }
    exit = *waited;
  }
  (void)child->collect(timed_out ? std::chrono::milliseconds(500) : std::chrono::seconds(5));
  const std::string output = capture->text();
  if (timed_out)
    return {.ok = false,
            .text = fmt::format("Command timed out after {}s and was killed.\n{}", limit.count(),
                                output)};
  // Every way out of the loop has set `exit`. A shell ended by a signal has no exit code and is
  // shown as -1.
  int code = exit->exited ? exit->code : -1;
  if (status) {
    // bwrap's status cannot tell `exit 137` from a kill; the reporter can.
    const auto ended = status->status();
    // Code 1 without a word from the reporter means the sandbox failed before the shell ran. A
    // command that itself exits with 1 has a report and goes on to the normal result.
    if (!ended && exit->exited && exit->code == 1)
      return {.ok = false,
              .text = fmt::format("Error: could not start the shell: {}",
                                  evals::sandbox::start_failure(output))};
    code = ended && !ended->signalled ? ended->number : -1;
  }
  // The code stands on the first line even on success, and any code but 0 marks the result as
  // failed.
  return {.ok = code == 0, .text = fmt::format("exit {}\n{}", code, output)};
}

} // namespace agent::tools
