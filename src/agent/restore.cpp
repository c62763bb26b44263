#include "agent/restore.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "agent/paths.h"
#include "bounded/bounded.h"
#include "proc/child.h"
#include "text/text.h"

namespace agent {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLink = "it is a symbolic link now, left alone";
constexpr std::string_view kLinkedFolder =
    "a folder on its path is a symbolic link now, left alone";
constexpr std::string_view kNotRegular = "it is not a regular file now, left alone";
constexpr std::string_view kChanged = "it changed after the run wrote it, left alone";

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

// Why a file is left alone, and whether that is because it changed since
// the run wrote it.
struct Refusal {
  std::string reason;
  bool changed = false;
};

// Reads the regular file at `path` in blocks and digests it; opened without
// blocking (a FIFO or device is refused, never waited on) or following a link.
std::expected<types::Written, Refusal> digest(const fs::path& root, const fs::path& path) {
  auto parent = paths::open_parent(root, path);
  if (!parent) {
    if (parent.error().error == ENOENT)
      return std::unexpected(Refusal{std::string(kChanged), true});
    return std::unexpected(Refusal{walk_reason(parent.error()), parent.error().linked});
  }
  auto file =
      bounded::Reader::open_at(parent->dir.get(), parent->name,
                               {.cap = bounded::kUnbounded, .links = bounded::Links::Refuse});
  if (!file) {
    switch (file.error().error) {
    case 0:
      return std::unexpected(Refusal{std::string(kNotRegular), true});
    case ENOENT:
      return std::unexpected(Refusal{std::string(kChanged), true});
    case ELOOP:
      return std::unexpected(Refusal{std::string(kLink), true});
    case ENXIO:
      return std::unexpected(Refusal{std::string(kNotRegular), true});
    default:
      return std::unexpected(Refusal{system_text(file.error().error)});
    }
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1)
    return std::unexpected(Refusal{"the file could not be digested"});
  types::Written out;
  for (;;) {
    auto block = file->next();
    if (!block) return std::unexpected(Refusal{system_text(block.error().error)});
    if (block->empty()) break;
    out.size += block->size();
    EVP_DigestUpdate(ctx.get(), block->data(), block->size());
  }
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.digest.data(), &length) != 1 || length != out.digest.size())
    return std::unexpected(Refusal{"the file could not be digested"});
  return out;
}

// Whether the file still holds what the run's last write left.
std::optional<Refusal> changed_since(const fs::path& root, const types::Checkpoint& c) {
  auto now = digest(root, c.abs);
  if (!now) return std::move(now.error());
  if (!c.written || *c.written != *now) return Refusal{std::string(kChanged), true};
  return std::nullopt;
}

// Creates or truncates the file (never its folders), never through a link,
// and only once it is known to be a regular file: the open does not block on
// a FIFO, and the truncation waits for `fstat`.
std::optional<std::string> write_back(const fs::path& root, const fs::path& path,
                                      const std::vector<std::byte>& bytes) {
  auto parent = paths::open_parent(root, path);
  if (!parent) return walk_reason(parent.error());
  const int fd = ::openat(parent->dir.get(), parent->name.c_str(),
                          O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == ELOOP) return std::string(kLink);
    if (errno == ENXIO || errno == EISDIR) return std::string(kNotRegular);
    return system_text(errno);
  }
  std::optional<std::string> reason;
  struct stat info;
  if (::fstat(fd, &info) != 0)
    reason = system_text(errno);
  else if (!S_ISREG(info.st_mode))
    reason = std::string(kNotRegular);
  else if (::ftruncate(fd, 0) != 0)
    reason = system_text(errno);
  else if (const int error = proc::write_all(fd, bytes.data(), bytes.size()); error != 0)
    reason = system_text(error);
  if (::close(fd) != 0 && !reason) reason = system_text(errno);
  return reason;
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

std::optional<types::Written> written_state(const fs::path& root, const fs::path& abs) {
  auto found = digest(root, abs);
  if (!found) return std::nullopt;
  return *found;
}

Restored restore_checkpoints(std::vector<types::Checkpoint> checkpoints, Guard guard) {
  Restored out;
  for (auto it = checkpoints.rbegin(); it != checkpoints.rend(); ++it) {
    auto& c = *it;
    std::optional<std::string> reason;
    const auto root = run_folder(c);
    std::optional<Refusal> refused;
    if (c.too_large) {
      reason = "the original was too large to keep, so it cannot be restored";
    } else if (!root) {
      reason = "not inside the project folder, left alone";
    } else if (guard == Guard::Unchanged && (refused = changed_since(*root, c))) {
      reason = refused->reason;
      if (refused->changed) out.changed.push_back(c.rel);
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
  return fmt::format("Undo: restored {}, deleted {}, {}.",
                     text::count_text(r.restored.size(), "file"), r.deleted.size(),
                     text::count_text(r.errors.size(), "error"));
}

} // namespace agent
