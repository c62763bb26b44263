// Project folders and the paths tools are given: the canonical project
// folder, the rule that keeps a path inside the run folder, the display form
// relative to it, path comparison by components, and opening folders below
// the run folder without following links. No state, no locks.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace agent::paths {

// The trimmed project path made canonical; it must be a folder. Errors name
// the path as passed in.
std::expected<std::filesystem::path, std::string> canonical_root(std::string_view project_path);

// An absolute path inside `root` (canonical) for a path argument, resolving
// links of the part that exists; "Path {} is outside the project folder."
// otherwise, with the argument as passed in. A path holding a NUL is refused
// with text::paths::nul_refusal's sentence.
std::expected<std::filesystem::path, std::string> resolve(const std::filesystem::path& root,
                                                          std::string_view path);

// `path` relative to `root` with "/" between components, "." for the root
// itself; a path outside `root` is written out whole.
std::string rel(const std::filesystem::path& root, const std::filesystem::path& path);

// Equal component by component: doubled and trailing separators do not count.
bool same(const std::filesystem::path& a, const std::filesystem::path& b);
// `path` is `root` or lies below it, by whole components.
bool within(const std::filesystem::path& path, const std::filesystem::path& root);

// A path as text, invalid UTF-8 replaced.
std::string text(const std::filesystem::path& path);

// A component of `path` below `root` is ".git", compared ignoring ASCII case
// (case-insensitive file systems exist on Linux too).
bool inside_git(const std::filesystem::path& root, const std::filesystem::path& path);

// A file descriptor that closes itself.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }

private:
  int fd_ = -1;
};

enum class Folders { Existing, Create };

// The folder holding `path` and the path's last name; the folder is opened
// from `root` one component at a time with O_NOFOLLOW | O_DIRECTORY, so a
// link planted on the way stops the walk instead of leading out.
struct Parent {
  Fd dir;
  std::string name;
};
struct WalkError {
  int error = 0;         // errno of the step that failed
  bool linked = false;   // a folder on the path is a symbolic link
  bool creating = false; // making a missing folder failed
};
// `path` must lie below `root` by ordinary names ("." and ".." are EINVAL).
// With Folders::Create, missing folders are made (mode 0777 less the umask).
std::expected<Parent, WalkError> open_parent(const std::filesystem::path& root,
                                             const std::filesystem::path& path,
                                             Folders folders = Folders::Existing);

} // namespace agent::paths
