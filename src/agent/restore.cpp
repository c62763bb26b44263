#include "agent/restore.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agent/paths.h"
#include "proc/child.h"

namespace agent {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLink = "it is a symbolic link now, left alone";
constexpr std::string_view kLinkedFolder =
    "a folder on its path is a symbolic link now, left alone";

std::string system_text(int error) {
  return std::system_category().message(error);
}

// The run folder a checkpoint was taken in: `abs` without the components of
// `rel`, which are ordinary names ending `abs`. Nothing when they are not.
std::optional<fs::path> run_folder(const types::Checkpoint& c) {
  std::vector<fs::path> names;
  for (const auto& part : fs::path(c.rel))
    if (!part.empty()) names.push_back(part);
  if (names.empty() || fs::path(c.rel).is_absolute()) return std::nullopt;
  fs::path base = c.abs;
  while (!base.empty() && !base.has_filename())
    base = base.parent_path();
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    if (*name == "." || *name == ".." || base.filename() != *name) return std::nullopt;
    base = base.parent_path();
  }
  return base;
}

// Why the walk to a checkpoint's folder failed.
std::string walk_reason(const paths::WalkError& error) {
  return error.linked ? std::string(kLinkedFolder) : system_text(error.error);
}

// Creates or truncates the file (never its folders), never through a link.
std::optional<std::string> write_back(const fs::path& root, const fs::path& path,
                                      const std::vector<std::byte>& bytes) {
  auto parent = paths::open_parent(root, path);
  if (!parent) return walk_reason(parent.error());
  const int fd = ::openat(parent->dir.get(), parent->name.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno == ELOOP ? std::string(kLink) : system_text(errno);
  int error = proc::write_all(fd, bytes.data(), bytes.size());
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) return system_text(error);
  return std::nullopt;
}

// Removes the file the run created; a file already gone counts as removed.
std::optional<std::string> remove_created(const fs::path& root, const fs::path& path) {
  auto parent = paths::open_parent(root, path);
  if (!parent)
    return parent.error().error == ENOENT ? std::nullopt
                                          : std::optional(walk_reason(parent.error()));
  struct stat info;
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? std::nullopt : std::optional(system_text(errno));
  if (S_ISLNK(info.st_mode)) return std::string(kLink);
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) == 0 || errno == ENOENT)
    return std::nullopt;
  return system_text(errno);
}

// Not empty, gone, or reached only through a link: left as it is.
void remove_folder(const fs::path& root, const fs::path& dir) {
  if (auto parent = paths::open_parent(root, dir))
    (void)::unlinkat(parent->dir.get(), parent->name.c_str(), AT_REMOVEDIR);
}

} // namespace

Restored restore_checkpoints(std::vector<types::Checkpoint> checkpoints) {
  Restored out;
  for (auto it = checkpoints.rbegin(); it != checkpoints.rend(); ++it) {
    auto& c = *it;
    std::optional<std::string> reason;
    const auto root = run_folder(c);
    if (c.too_large) {
      reason = "the original was too large to keep, so it cannot be restored";
    } else if (!root) {
      reason = "not inside the project folder, left alone";
    } else if (!c.original) {
      if (reason = remove_created(*root, c.abs); !reason) out.report.deleted.push_back(c.rel);
    } else if (reason = write_back(*root, c.abs, *c.original); !reason) {
      out.report.restored.push_back(c.rel);
    }
    if (reason) {
      out.report.errors.push_back(fmt::format("{}: {}", c.rel, *reason));
      out.kept.push_back(std::move(c));
      continue;
    }
    for (auto dir = c.created_dirs.rbegin(); dir != c.created_dirs.rend(); ++dir)
      remove_folder(*root, *dir);
  }
  std::reverse(out.kept.begin(), out.kept.end());
  return out;
}

std::optional<std::string> undo_note(const types::UndoReport& r) {
  if (r.restored.empty() && r.deleted.empty() && r.errors.empty()) return std::nullopt;
  return fmt::format("Undo: restored {} file(s), deleted {}, {} error(s).", r.restored.size(),
                     r.deleted.size(), r.errors.size());
}

} // namespace agent
