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

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view content) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec)
    return std::unexpected(
        fmt::format("Could not create {}: {}", path.parent_path().string(), ec.message()));
  std::string tmp = path.string() + ".tmp-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0)
    return std::unexpected(
        fmt::format("Could not write {}: {}", path.string(), std::strerror(errno)));
  auto fail = [&](int err) {
    close(fd);
    unlink(tmp.c_str());
    return std::unexpected(
        fmt::format("Could not write {}: {}", path.string(), std::strerror(err)));
  };
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (fchmod(fd, 0644) != 0 || fsync(fd) != 0) return fail(errno);
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return std::unexpected(
        fmt::format("Could not write {}: {}", path.string(), std::strerror(err)));
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return std::unexpected(
        fmt::format("Could not write {}: {}", path.string(), std::strerror(err)));
  }
  return {};
}

std::expected<std::filesystem::path, std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::filesystem::path(pw->pw_dir);
  return std::unexpected(std::string("The home folder could not be determined."));
}

} // namespace platform
