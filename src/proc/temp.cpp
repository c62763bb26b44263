/*
 * Makes temporary files and folders under random names and removes them again. `Entry::make`
 * registers a path with the watcher, creates it exclusively and locks it; the resulting `Entry`
 * alone owns the path and the descriptor until it is moved from or removed. Removal goes through
 * `remove_tree`, and the path is unregistered only once nothing is left there. The watcher process
 * runs the same `remove_tree` on the folders still registered when its pipe ends.
 */
#include "proc/temp.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "proc/child.h"
#include "proc/watcher.h"

namespace proc::temp {
namespace fs = std::filesystem;
namespace {

// A kind missing here could still be made, but `kinds` would not report it.
constexpr std::array kKinds = {kCheckLog,    kCheckTest,     kSandbox,        kShipText,
                               kHunk,        kView,          kBrowserProfile, kBrowserTemp,
                               kToolServers, kGeminiSettings};

std::string describe(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// `getrandom` may be interrupted or give fewer bytes than asked, so the loop goes on from where it
// stopped. Other failures throw, and so pass through `Entry::make` as an exception instead of its
// error string.
void random_bytes(unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::getrandom(out + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(errno, std::generic_category(), "getrandom");
    done += static_cast<std::size_t>(n);
  }
}

// Each byte picks one of 62 characters by remainder: 200 gives 14, the letter O. As 256 is 4 * 62
// + 8, the first eight letters come up slightly more often; the exclusive creation in
// `Entry::make`, not this name, is what rules out duplicates.
std::string short_name() {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, 6> bytes{};
  random_bytes(bytes.data(), bytes.size());
  std::string out;
  for (unsigned char b : bytes)
    out += kLetters[b % kLetters.size()];
  return out;
}

bool ours(const struct stat& st) {
  return st.st_uid == ::geteuid();
}

// Opens the folder `name` of `dir` for reading, never through a link; an
// unreadable one is reached by a path descriptor, which needs no permission
// on the folder itself. A folder of ours is first made readable, writable and
// searchable, so that what is inside can be listed and removed.
int open_folder(int dir, const char* name) {
  int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0) {
    // The mask drops the file type and keeps the other permission bits: 0555 becomes 0755.
    if (::fstat(fd, &st) == 0 && ours(st) && (st.st_mode & S_IRWXU) != S_IRWXU)
      ::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
    return fd;
  }
  // Only a lack of permission is worth the second way; a link, a plain file or a missing name ends
  // here.
  if (errno != EACCES) return -1;
  const int at = ::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (at < 0) return -1;
  if (::fstat(at, &st) == 0 && ours(st)) {
    // `fchmod` does not work on a path descriptor, so the mode is changed through its /proc entry,
    // which leads to the folder already opened even if `name` has been replaced since.
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", at);
    if (::chmod(self, (st.st_mode & 07777) | S_IRWXU) == 0)
      fd = ::open(self, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ::close(at);
  return fd;
}

// Reads the whole listing before anything is removed, so that removals cannot disturb the reading.
// `closedir` closes the descriptor it was given, hence the copy; `fd` stays with the caller. A
// failure gives an empty list.
std::vector<std::string> names_in(int fd) {
  std::vector<std::string> names;
  const int copy = ::dup(fd);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Empties the folder open at `top` (the descriptor is taken), one folder at
// a time: only the folder being emptied stays open, and the way back up is
// checked against the folder it came from. Folders on another file system
// are not entered.
void remove_contents(int top) {
  // One folder on the way down. `st` identifies it when we come back up, `next` is the first name
  // not yet tried, and `fd` is -1 while a folder inside it is being emptied.
  struct Level {
    int fd;
    struct stat st;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<Level> stack;
  struct stat st {};
  if (::fstat(top, &st) != 0) {
    ::close(top);
    return;
  }
  const dev_t device = st.st_dev;
  stack.push_back({.fd = top, .st = st, .names = names_in(top)});
  while (true) {
    // Taken anew each round, because `push_back` may move the levels and `pop_back` ends one.
    Level& level = stack.back();
    if (level.next < level.names.size()) {
      // Counted before the attempt, so a name that cannot be removed is passed over instead of
      // tried forever; on the way back up, `next - 1` is the folder just emptied.
      const char* name = level.names[level.next++].c_str();
      if (::fstatat(level.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(st.st_mode)) {
        ::unlinkat(level.fd, name, 0);
        continue;
      }
      // An empty folder goes at once, without being opened.
      if (::unlinkat(level.fd, name, AT_REMOVEDIR) == 0 || st.st_dev != device) continue;
      const int child = open_folder(level.fd, name);
      // Checked again on the opened folder, since the name may have changed hands after the first
      // look; `st` now describes what was really opened.
      if (child < 0 || ::fstat(child, &st) != 0 || st.st_dev != device) {
        if (child >= 0) ::close(child);
        continue;
      }
      ::close(level.fd);
      level.fd = -1;
      stack.push_back({.fd = child, .st = st, .names = names_in(child)});
      continue;
    }
    // The outermost folder is only emptied; removing it is left to `remove_tree`.
    if (stack.size() == 1) break;
    const int up = ::openat(level.fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(level.fd);
    stack.pop_back();
    Level& parent = stack.back();
    if (up < 0 || ::fstat(up, &st) != 0 || st.st_dev != parent.st.st_dev ||
        st.st_ino != parent.st.st_ino) {
      // Moved while we were inside: nothing more is removed.
      if (up >= 0) ::close(up);
      // No descriptor leaks: the inner folder's is closed above, and every level still on the
      // stack gave up its own on the way down.
      return;
    }
    parent.fd = up;
    ::unlinkat(up, parent.names[parent.next - 1].c_str(), AT_REMOVEDIR);
  }
  ::close(stack.back().fd);
}

} // namespace

std::span<const Kind> kinds() {
  return kKinds;
}

fs::path folder() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir && *tmpdir ? fs::path(tmpdir) : fs::path("/tmp");
}

std::string uuid() {
  std::array<unsigned char, 16> b{};
  random_bytes(b.data(), b.size());
  // Sets the version and variant bits: 0xa7 becomes 0x47 here, and 0xd5 becomes 0x95 in the next
  // line.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  // 32 digits, 4 hyphens and the terminator.
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

bool remove_tree(const fs::path& path, std::error_code& error) {
  error.clear();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    error = std::error_code(errno, std::generic_category());
    return false;
  }
  int failed = 0;
  if (S_ISDIR(st.st_mode)) {
    if (const int fd = open_folder(AT_FDCWD, path.c_str()); fd >= 0) remove_contents(fd);
    // Tried even when the folder could not be opened, since an empty one can still go.
    if (::rmdir(path.c_str()) != 0) failed = errno;
  } else if (::unlink(path.c_str()) != 0) {
    failed = errno;
  }
  // What counts is whether the path is gone, not which call succeeded: another process may have
  // removed it first.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return true;
  // `failed` is 0 when the removal worked but something is there again; a zero code would read as
  // success.
  error = std::error_code(failed ? failed : EEXIST, std::generic_category());
  return false;
}

bool remove_tree(const fs::path& path) {
  std::error_code ignored;
  return remove_tree(path, ignored);
}

// A taken name leads to another attempt, up to 100; any other error ends the call at once. On
// failure `errno` is set as well as the text.
std::expected<Entry, std::string> Entry::make(const Kind& kind, const fs::path& dir) {
  const fs::path parent = dir.empty() ? folder() : dir;
  // A short name may be taken; a UUID is not.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(kind.prefix);
    name += kind.short_name ? short_name() : uuid();
    name += kind.suffix;
    fs::path path = parent / name;
    // Registered first, so that a crash right after the creation leaves nothing.
    const auto forget = kind.folder ? watcher::remove_folder : watcher::remove_file;
    (kind.folder ? watcher::add_folder : watcher::add_file)(path);
    int fd = -1;
    if (kind.folder) {
      if (::mkdir(path.c_str(), 0700) == 0) {
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
          // `rmdir` may overwrite `errno`, which the code below still has to read.
          const int error = errno;
          ::rmdir(path.c_str());
          errno = error;
        }
      }
    } else {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kind.mode);
    }
    if (fd < 0) {
      // Saved first, because `forget` writes to the watcher's pipe and may change `errno`.
      const int error = errno;
      forget(path);
      if (error == EEXIST) continue;
      errno = error;
      return std::unexpected(describe(error));
    }
    ::flock(fd, LOCK_SH);
    return Entry(std::move(path), fd, kind.folder);
  }
  errno = EEXIST;
  return std::unexpected(describe(EEXIST));
}

std::expected<Entry, std::string> Entry::holding(const Kind& kind, std::string_view bytes) {
  auto entry = make(kind);
  if (!entry) return entry;
  // On failure the local `entry` is destroyed on return, which removes the file.
  if (auto written = entry->write(bytes); !written) return std::unexpected(written.error());
  return entry;
}

// A moved-from path may keep its text, so it is cleared; otherwise the source's destructor would
// remove the entry that now belongs here.
Entry::Entry(Entry&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), folder_(other.folder_) {
  other.path_.clear();
}

Entry& Entry::operator=(Entry&& other) noexcept {
  // Without this check, a self-move would delete the entry.
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
    fd_ = std::exchange(other.fd_, -1);
    folder_ = other.folder_;
  }
  return *this;
}

Entry::~Entry() {
  remove();
}

std::expected<void, std::string> Entry::write(std::string_view bytes) const {
  if (const int error = write_all(fd_, bytes.data(), bytes.size()); error != 0)
    return std::unexpected(describe(error));
  return {};
}

// The descriptor, and with it the lock, is let go only after the removal, so the entry stays
// locked while it still exists. A second call finds an empty path and -1, and does nothing.
void Entry::remove() {
  if (!path_.empty()) {
    // What cannot go now stays registered, for the watcher to try again.
    if (remove_tree(path_)) (folder_ ? watcher::remove_folder : watcher::remove_file)(path_);
    path_.clear();
  }
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

} // namespace proc::temp
