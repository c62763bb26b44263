// Our temporary entries: every "corvanthis-…" file or folder that the program
// leaves in a temporary folder while it works is made here, as an `Entry`.
// An entry is registered with the watcher for as long as it exists, so that
// it goes even when we are killed; it holds a shared `flock` on itself, so
// that the start-up sweep of another instance of the program leaves it alone
// however long it stays unchanged; and it is removed, with everything inside,
// when its holder drops it.
//
// `kinds` lists every kind of entry: the start-up sweep removes stale entries
// by these prefixes and no others.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace proc::temp {

struct Kind {
  std::string_view prefix; // whole, ending in "-"
  std::string_view suffix; // after the random part
  bool folder = false;
  unsigned mode = 0600; // of a file, before the creation mask; folders are 0700
  // Six random letters and digits instead of a UUID, for paths that must stay short.
  bool short_name = false;
};

inline constexpr Kind kCheckLog{.prefix = "corvanthis-check-", .suffix = ".log", .mode = 0666};
inline constexpr Kind kCheckTest{.prefix = "corvanthis-checktest-", .folder = true};
inline constexpr Kind kSandbox{.prefix = "corvanthis-sandbox-", .folder = true};
inline constexpr Kind kShipText{.prefix = "corvanthis-ship-", .suffix = ".txt"};
inline constexpr Kind kHunk{.prefix = "corvanthis-hunk-", .suffix = ".patch"};
inline constexpr Kind kView{.prefix = "corvanthis-view-", .folder = true};
inline constexpr Kind kBrowserProfile{.prefix = "corvanthis-chrome-", .folder = true};
inline constexpr Kind kBrowserTemp{
    .prefix = "corvanthis-browser-", .folder = true, .short_name = true};
inline constexpr Kind kToolServers{.prefix = "corvanthis-mcp-", .suffix = ".json"};
inline constexpr Kind kGeminiSettings{.prefix = "corvanthis-gemini-", .suffix = ".json"};

std::span<const Kind> kinds();

// The system temporary folder: $TMPDIR when set and not empty, else /tmp.
std::filesystem::path folder();

class Entry {
public:
  // A new entry of `kind` in `dir` (the temporary folder when empty), made
  // exclusively: a file open for writing, or a folder. The error is the
  // system's description.
  static std::expected<Entry, std::string> make(const Kind& kind,
                                                const std::filesystem::path& dir = {});
  // A new file of `kind` in the temporary folder holding `bytes`; nothing is
  // left when the write fails.
  static std::expected<Entry, std::string> holding(const Kind& kind, std::string_view bytes);

  Entry(Entry&& other) noexcept;
  Entry& operator=(Entry&& other) noexcept;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  ~Entry();

  const std::filesystem::path& path() const { return path_; }
  // A file's descriptor, open for writing (close-on-exec); a folder's, open
  // for reading. Either holds the shared lock.
  int fd() const { return fd_; }
  // All of `bytes` written to a file entry; the error is the system's description.
  std::expected<void, std::string> write(std::string_view bytes) const;
  // Removes the entry now; its path is empty afterwards.
  void remove();

private:
  Entry(std::filesystem::path path, int fd, bool folder)
      : path_(std::move(path)), fd_(fd), folder_(folder) {}
  std::filesystem::path path_;
  int fd_ = -1;
  bool folder_ = false;
};

// Removes `path` and, when it is a folder, everything inside, never through
// a link (a link is removed as a link). Our folders that are not writable or
// searchable are made so before they are entered. Errors are passed over;
// the answer is whether nothing is left at `path`.
bool remove_tree(const std::filesystem::path& path);
// As above; when something is left, `error` says why its last removal failed
// (cleared when nothing is left).
bool remove_tree(const std::filesystem::path& path, std::error_code& error);

// A random version-4 UUID in lower-case hyphenated form.
std::string uuid();

} // namespace proc::temp
