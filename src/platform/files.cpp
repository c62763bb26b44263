#include "platform/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace platform {

namespace {

// Writes `content` to the open temporary `fd` at `tmp`, syncs it and renames
// it over `path`; the temporary is removed on failure.
std::expected<void, std::string> finish_atomic(int fd, const std::string& tmp,
                                               const std::filesystem::path& path,
                                               std::string_view content) {
  auto fail = [&](int err) {
    unlink(tmp.c_str());
    return std::unexpected(
        fmt::format("Could not write {}: {}", path.string(), std::strerror(err)));
  };
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return fail(err);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (fsync(fd) != 0) {
    int err = errno;
    close(fd);
    return fail(err);
  }
  if (close(fd) != 0) return fail(errno);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

std::expected<void, std::string> make_parent(const std::filesystem::path& path) {
  if (!path.has_parent_path()) return {};
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec)
    return std::unexpected(
        fmt::format("Could not create {}: {}", path.parent_path().string(), ec.message()));
  return {};
}

} // namespace

std::optional<std::string> name_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

std::string write_failure_reason(const std::filesystem::path& path, std::string_view error) {
  const std::string prefix = fmt::format("Could not write {}: ", path.string());
  return std::string(error.starts_with(prefix) ? error.substr(prefix.size()) : error);
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view content) {
  if (auto made = make_parent(path); !made) return made;
  std::string tmp = path.string() + ".tmp-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0)
    return std::unexpected(
        fmt::format("Could not write {}: {}", path.string(), std::strerror(errno)));
  if (fchmod(fd, 0644) != 0) {
    int err = errno;
    close(fd);
    unlink(tmp.c_str());
    return std::unexpected(
        fmt::format("Could not write {}: {}", path.string(), std::strerror(err)));
  }
  return finish_atomic(fd, tmp, path, content);
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view content,
                                                   const std::filesystem::path& temp) {
  if (auto made = make_parent(path); !made) return made;
  const std::string tmp = temp.string();
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    return std::unexpected(
        fmt::format("Could not write {}: {}", path.string(), std::strerror(errno)));
  return finish_atomic(fd, tmp, path, content);
}

std::expected<std::filesystem::path, std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::filesystem::path(pw->pw_dir);
  return std::unexpected(std::string("The home folder could not be determined."));
}

} // namespace platform
