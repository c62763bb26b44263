/*
 * Turns a task's path-to-content map into real files under one folder. write_workspace makes the
 * folder first and then hands each entry to safe_write, which relies on that root being there
 * already. safe_write works in stages: it reduces the path to plain names, walks or creates the
 * parent folders one level at a time, clears the target's place, and creates the file anew.
 * Failures come back as text in the expected, and the first one ends the whole run, leaving
 * whatever was written before it on disk.
 */
#include "evals/workspace.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "proc/child.h"
#include "proc/temp.h"

namespace evals {
namespace fs = std::filesystem;
namespace {

// Takes the errno value as an argument, so callers must read errno before another system call can
// change it.
std::string describe(int error) {
  return std::error_code(error, std::generic_category()).message();
}

} // namespace

// The root is used as given and is neither checked nor created here; if it is missing, the mkdir
// or open below it fails with ENOENT. Parents inside the root are created as needed. Example:
// "/a/./../b.txt" becomes the parts "a" and "b.txt", so the file lands at root/a/b.txt.
std::expected<void, std::string> safe_write(const fs::path& root, std::string_view relative,
                                            std::string_view content) {
  std::vector<std::string> parts;
  // The bound is <= so that an empty path or a trailing slash still gets a last, empty part, which
  // is then dropped. When no slash is left, end becomes the size and at becomes size + 1, which
  // ends the loop.
  for (std::size_t at = 0; at <= relative.size();) {
    std::size_t end = relative.find('/', at);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view part = relative.substr(at, end - at);
    // ".." is dropped, not resolved: "a/../b" gives a/b, not b. No part can therefore step
    // upwards, and a leading slash only yields an empty part.
    if (!part.empty() && part != "." && part != "..") parts.emplace_back(part);
    at = end + 1;
  }
  // Reached for "", "/", "." and "..", among others. The check also guards parts.back() below,
  // which needs at least one part.
  if (parts.empty()) return std::unexpected(std::string("empty path"));
  fs::path at = root;
  // Visits the parents only, from the top down, leaving the last part for the file itself. For
  // "a/b/c.txt" it handles root/a and then root/a/b; for a bare "c.txt" it does not run.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    at /= parts[i];
    struct stat st {};
    // lstat looks at the entry itself, so a link to a folder shows up as a link and fails the
    // S_ISDIR test below; stat would follow it and could lead the write out of the root.
    if (::lstat(at.c_str(), &st) != 0) {
      // Only a missing entry may be created. Another failure, such as a parent that can't be
      // searched, is reported as it is.
      if (errno != ENOENT) return std::unexpected(describe(errno));
      // The mode is narrowed by the process umask. Only one level is made per turn, which works
      // because the turn before has already dealt with the parent.
      if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(describe(errno));
      continue;
    }
    // Refuses regular files as well as links. Unlike an entry at the target's own place, an
    // obstacle among the parents is left untouched.
    if (!S_ISDIR(st.st_mode))
      return std::unexpected(fmt::format("{} is not a plain folder", at.string()));
  }
  at /= parts.back();
  // A failing lstat, normally because nothing is there, skips the removal; if the cause is
  // something else, the open below meets it. When removal fails but errno says ENOENT, EACCES is
  // reported instead, since "no such file" would mislead about an entry that lstat has just found.
  struct stat st {};
  // A link goes as a link; a folder with everything inside, read-only or not.
  if (::lstat(at.c_str(), &st) == 0 && !proc::temp::remove_tree(at))
    return std::unexpected(describe(errno == ENOENT ? EACCES : errno));
  // O_CREAT with O_EXCL makes the open fail if an entry has turned up at this name since the
  // removal, a link included, so existing content is never opened or truncated. O_CLOEXEC keeps
  // the descriptor out of programs started by exec. The mode 0666 is narrowed by the umask, so the
  // file gets no execute bit.
  const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(describe(errno));
  // The result is an error number, with 0 for success, and is kept in a local so that close can't
  // overwrite it. The descriptor is closed on both outcomes.
  const int error = proc::write_all(fd, content.data(), content.size());
  ::close(fd);
  // After a failed write the new file stays in place, possibly with only part of its content.
  if (error != 0) return std::unexpected(describe(error));
  return {};
}

// The folder need not be empty: entries that no task path touches are left as they were, while
// those at a task file's own place are replaced.
std::expected<void, std::string> write_workspace(const fs::path& folder, const Task& task) {
  std::error_code ec;
  // An existing folder is not an error here, so the same folder can be written again. The
  // error_code overload reports through ec instead of throwing.
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  // The map's byte order decides how clashing paths end: with both "a" and "a/b", "a" is written
  // first as a file, and "a/b" then fails because its parent is not a plain folder.
  for (const auto& [path, content] : task.files)
    if (auto written = safe_write(folder, path, content); !written) return written;
  return {};
}

} // namespace evals
