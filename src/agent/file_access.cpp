/*
 * Reads and replaces files below a root folder. A path argument is resolved and refused inside
 * .git, then the file is reached through its opened parent folder and its name there. New content
 * goes to a temporary file in that folder, is flushed, and is renamed over the target, so a write
 * that fails before the rename leaves the old file as it was. Errors come back as text.
 */
#include "agent/file_access.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "bounded/bounded.h"
#include "proc/child.h"
#include "store/clock.h"

namespace agent::tools::files {

namespace fs = std::filesystem;

namespace {

// A walk stopped by a link is worded as ELOOP, whatever error number came with it.
std::string walk_text(const paths::WalkError& error) {
  return errno_text(error.linked ? ELOOP : error.error);
}

} // namespace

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
  // The check uses the resolved path, while the message repeats the argument as it was given.
  if (paths::inside_git(root, *resolved)) return std::unexpected(in_git(path));
  return resolved;
}

std::expected<Held, std::string> read_held(const fs::path& root, const fs::path& path) {
  auto parent = paths::open_parent(root, path);
  if (!parent) return std::unexpected(walk_text(parent.error()));
  auto bytes = bounded::read_at(parent->dir.get(), parent->name, {.cap = kEditMax});
  // Too large is a successful result with a flag and no bytes, so callers can tell it from a read
  // failure.
  if (!bytes && bytes.error().too_large) return Held{.bytes = {}, .too_large = true};
  if (!bytes) return std::unexpected(std::move(bytes.error().reason));
  return Held{.bytes = std::move(*bytes), .too_large = false};
}

std::expected<void, std::string> replace_file(const fs::path& root, const fs::path& path,
                                              std::string_view arg, std::string_view content,
                                              paths::Folders folders) {
  const auto cannot_write = [&](int error) {
    return std::unexpected(fmt::format("Cannot write {}: {}", arg, errno_text(error)));
  };
  // Tested before the parent is opened, because the root's own parent lies outside the root.
  if (paths::same(path, root)) return std::unexpected(fmt::format("{} is a directory.", arg));
  auto parent = paths::open_parent(root, path, folders);
  // `creating` separates a folder that could not be made from one that could not be reached,
  // giving each its own message.
  if (!parent && parent.error().creating)
    return std::unexpected(fmt::format("Cannot create folder: {}", walk_text(parent.error())));
  if (!parent) return cannot_write(parent.error().linked ? ELOOP : parent.error().error);
  // The calls below use this descriptor, so renaming a folder higher up the path does not redirect
  // them. `parent` must stay alive, since `name` points into it.
  const int dir = parent->dir.get();
  const char* name = parent->name.c_str();
  struct stat info;
  // Looks at the link itself rather than its target, so a link in the last place is refused below
  // instead of being replaced by the rename.
  const bool exists = ::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) == 0;
  // ENOENT just means a new file; other failures leave the target's kind unknown, so the write
  // stops.
  if (!exists && errno != ENOENT) return cannot_write(errno);
  if (exists && S_ISDIR(info.st_mode))
    return std::unexpected(fmt::format("{} is a directory.", arg));
  if (exists && S_ISLNK(info.st_mode)) return cannot_write(ELOOP);
  if (exists && S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) > kEditMax)
    return std::unexpected(too_large(arg));

  const std::string temp = fmt::format(".corvanthis-{}.tmp", store::new_uuid().substr(0, 8));
  // The temporary file shares the target's folder because a rename cannot cross file systems.
  // O_EXCL makes an existing file of that name an error instead of overwriting it.
  const int fd =
      ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return cannot_write(errno);
  // A replaced regular file passes on its mode: 0100644 masked with 07777 gives 0644. A new file
  // keeps 0666 less the umask.
  int error =
      exists && S_ISREG(info.st_mode) && ::fchmod(fd, info.st_mode & 07777) != 0 ? errno : 0;
  if (error == 0) error = proc::write_all(fd, content.data(), content.size());
  // Flushed before the rename, so that after a crash the target's name should not lead to content
  // that was never written out.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // Runs even after an error, to release the descriptor, but does not overwrite the first error.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::renameat(dir, temp.c_str(), dir, name) != 0) error = errno;
  if (error != 0) {
    (void)::unlinkat(dir, temp.c_str(), 0);
    // Uses the saved number, since the unlink may have changed `errno`.
    return cannot_write(error);
  }
  return {};
}

// Occurrences of `needle` scanned from the start, without overlaps.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  // `needle` must not be empty, because the search advances by its length. "aaaa" holds "aa"
  // twice, not three times.
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

std::expected<fs::path, std::string> write_inside(const fs::path& root, std::string_view path,
                                                  std::string_view content) {
  auto resolved = writable(root, path);
  if (!resolved) return std::unexpected(resolved.error());
  // Missing parent folders are created on the way; on success the caller gets the resolved path,
  // not its argument.
  if (auto wrote = replace_file(root, *resolved, path, content, paths::Folders::Create); !wrote)
    return std::unexpected(wrote.error());
  return *resolved;
}

} // namespace agent::tools::files
