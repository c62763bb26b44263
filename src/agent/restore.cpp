#include "agent/restore.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "proc/child.h"

namespace agent {
namespace {

std::string system_text(int error) {
  return std::system_category().message(error);
}

// Creates or truncates the file (never its folders); the error is the system's text.
std::optional<std::string> write_back(const std::filesystem::path& path,
                                      const std::vector<std::byte>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return system_text(errno);
  int error = proc::write_all(fd, bytes.data(), bytes.size());
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) return system_text(error);
  return std::nullopt;
}

} // namespace

Restored restore_checkpoints(std::vector<types::Checkpoint> checkpoints) {
  Restored out;
  for (auto it = checkpoints.rbegin(); it != checkpoints.rend(); ++it) {
    auto& c = *it;
    std::optional<std::string> reason;
    if (c.too_large) {
      reason = "the original was too large to keep, so it cannot be restored";
    } else if (!c.original) {
      if (::unlink(c.abs.c_str()) == 0 || errno == ENOENT)
        out.report.deleted.push_back(c.rel);
      else
        reason = system_text(errno);
    } else if (reason = write_back(c.abs, *c.original); !reason) {
      out.report.restored.push_back(c.rel);
    }
    if (reason) {
      out.report.errors.push_back(fmt::format("{}: {}", c.rel, *reason));
      out.kept.push_back(std::move(c));
      continue;
    }
    for (auto dir = c.created_dirs.rbegin(); dir != c.created_dirs.rend(); ++dir)
      (void)::rmdir(dir->c_str()); // not empty, or gone: left as it is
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
