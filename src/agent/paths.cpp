/*
 * Turns path arguments into absolute paths below a root and opens their folders by descriptor. The
 * root should come from canonical_root, because the later checks compare components and don't
 * resolve links in it. resolve follows the links that exist at that moment; open_parent then walks
 * the result again without following any, so a link put there in between is refused.
 */
#include "agent/paths.h"

#include <cerrno>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "text/paths.h"
#include "text/text.h"

namespace agent::paths {
namespace fs = std::filesystem;
namespace {

// The components of a path without the empty ones a trailing or doubled
// separator leaves.
std::vector<fs::path> parts(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& part : path)
    if (!part.empty()) out.push_back(part);
  return out;
}

// A dangling link counts as existing. resolve then hands it to canonical, which fails, so the path
// is refused rather than treated as a new name.
bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

} // namespace

std::expected<fs::path, std::string> canonical_root(std::string_view project_path) {
  const fs::path trimmed(std::string(text::trim(project_path)));
  std::error_code ec;
  fs::path canonical = fs::canonical(trimmed, ec);
  if (ec)
    return std::unexpected(
        fmt::format("Project folder {} is not usable: {}", project_path, ec.message()));
  if (!fs::is_directory(canonical, ec) || ec)
    return std::unexpected(fmt::format("Project path {} is not a directory.", project_path));
  return canonical;
}

std::expected<fs::path, std::string> resolve(const fs::path& root, std::string_view path) {
  if (auto refused = text::paths::nul_refusal(path)) return std::unexpected(std::move(*refused));
  auto outside = [&] {
    return std::unexpected(fmt::format("Path {} is outside the project folder.", path));
  };
  std::string_view trimmed = text::trim(path);
  if (trimmed.empty()) trimmed = ".";
  const fs::path given{std::string(trimmed)};
  const fs::path joined = trimmed.starts_with('/') ? given : root / given;

  const auto components = parts(joined);
  fs::path existing;
  std::size_t used = 0;
  // Finds the longest prefix that exists. With root /r and only /r/src present, "src/new/a.txt"
  // stops at "new"; canonical settles /r/src, and the last two names are appended below.
  for (fs::path prefix; used < components.size(); ++used) {
    prefix /= components[used];
    if (!exists_no_follow(prefix)) break;
    existing = prefix;
  }
  if (used == 0) return outside();
  std::error_code ec;
  fs::path result = fs::canonical(existing, ec);
  if (ec) return outside();
  for (std::size_t i = used; i < components.size(); ++i) {
    if (components[i] == ".") continue;
    // Below the part that exists there is no folder on disk to step up from, so ".." is refused
    // here. In the existing part canonical resolves it.
    if (components[i] == "..") return outside();
    result /= components[i];
  }
  // Tested last, once links and ".." are settled, since either may have led out of the root.
  if (!within(result, root)) return outside();
  return result;
}

std::string rel(const fs::path& root, const fs::path& path) {
  auto whole = parts(path);
  const auto base = parts(root);
  std::size_t skip = 0;
  if (within(path, root)) skip = base.size();
  std::string out;
  for (std::size_t i = skip; i < whole.size(); ++i) {
    const std::string part = text(whole[i]);
    // An absolute path's first component is "/" itself; the second test keeps /etc/x from becoming
    // //etc/x.
    if (!out.empty() && out != "/") out += '/';
    out += part;
  }
  return out.empty() ? "." : out;
}

bool same(const fs::path& a, const fs::path& b) {
  return text::paths::same(a, b);
}

bool within(const fs::path& path, const fs::path& root) {
  return text::paths::within(path, root);
}

std::string text(const fs::path& path) {
  return text::valid_utf8(path.native());
}

bool inside_git(const fs::path& root, const fs::path& path) {
  const auto whole = parts(path);
  // Starts after the root's own components, so a root that lies in a .git folder doesn't refuse
  // everything. Whole names are compared, so .github passes.
  for (std::size_t i = within(path, root) ? parts(root).size() : 0; i < whole.size(); ++i) {
    if (text::ascii_equal_ignoring_case(whole[i].native(), ".git")) return true;
  }
  return false;
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<Parent, WalkError> open_parent(const fs::path& root, const fs::path& path,
                                             Folders folders) {
  auto names = parts(path);
  const auto base = parts(root);
  // The root itself is refused too, as no name would be left to return.
  if (!within(path, root) || names.size() <= base.size())
    return std::unexpected(WalkError{.error = EINVAL});
  names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(base.size()));
  for (const auto& name : names)
    if (name == "." || name == "..") return std::unexpected(WalkError{.error = EINVAL});

  // The root itself is trusted: it was made canonical when the run started.
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(WalkError{.error = errno});
  // Stops before the last name: for a/b/c.txt it opens a, then b, and returns c.txt unopened.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const char* name = names[i].c_str();
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dir.get(), name, kFlags);
    if (fd < 0 && errno == ENOENT && folders == Folders::Create) {
      // EEXIST is accepted because another process may have made the folder meanwhile; the second
      // open still refuses a link there.
      if (::mkdirat(dir.get(), name, 0777) != 0 && errno != EEXIST)
        return std::unexpected(WalkError{.error = errno, .creating = true});
      fd = ::openat(dir.get(), name, kFlags);
    }
    if (fd < 0) {
      // Saved first, as fstatat may overwrite errno.
      const int error = errno;
      struct stat info;
      // A plain file in a folder's place can also give ENOTDIR, so the entry is examined before it
      // is called a link.
      const bool linked = (error == ELOOP || error == ENOTDIR) &&
                          ::fstatat(dir.get(), name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISLNK(info.st_mode);
      return std::unexpected(WalkError{.error = linked ? ELOOP : error, .linked = linked});
    }
    // Closes the previous folder, which is needed only until its child is open.
    dir = Fd(fd);
  }
  return Parent{.dir = std::move(dir), .name = names.back().native()};
}

} // namespace agent::paths
