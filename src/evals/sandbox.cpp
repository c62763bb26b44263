#include "evals/sandbox.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace evals::sandbox {

Roots ROOTS;

namespace {

std::filesystem::path canonical_or_same(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  return ec ? path : canonical;
}

// Component by component, so "/a/b/" and "/a//b" equal "/a/b".
bool same(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto i = a.begin(), j = b.begin();
  const auto skip = [](auto& it, const auto& end) {
    while (it != end && it->empty())
      ++it;
  };
  while (true) {
    skip(i, a.end());
    skip(j, b.end());
    if (i == a.end() || j == b.end()) return i == a.end() && j == b.end();
    if (*i != *j) return false;
    ++i, ++j;
  }
}

// `inner` is `outer` or lies below it.
bool within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto j = outer.begin(); j != outer.end(); ++j, ++i) {
    if (j->empty()) continue;
    if (i == inner.end() || *i != *j) return false;
  }
  return true;
}

} // namespace

runner::Registered register_root(const std::filesystem::path& path) {
  auto entry = canonical_or_same(path);
  {
    std::lock_guard lock(ROOTS.mutex);
    ROOTS.paths.push_back(entry);
  }
  return runner::Registered(std::move(entry));
}

bool is_registered(const std::filesystem::path& path) {
  const auto wanted = canonical_or_same(path);
  std::lock_guard lock(ROOTS.mutex);
  for (const auto& entry : ROOTS.paths)
    if (same(entry, wanted)) return true;
  return false;
}

std::filesystem::path system_temp() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir && *tmpdir ? std::filesystem::path(tmpdir) : std::filesystem::path("/tmp");
}

std::vector<std::filesystem::path> temp_dirs() {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(system_temp(), ec);
  if (ec) return {};
  return {canonical};
}

std::vector<std::string> argv(const std::filesystem::path& root,
                              const std::vector<std::filesystem::path>& extra,
                              std::string_view flag, std::string_view command) {
  const auto writable_root = canonical_or_same(root);
  std::vector<std::string> args = {"bwrap",
                                   "--die-with-parent",
                                   "--unshare-net",
                                   "--ro-bind",
                                   "/",
                                   "/",
                                   "--dev",
                                   "/dev",
                                   "--proc",
                                   "/proc",
                                   "--bind",
                                   writable_root.string(),
                                   writable_root.string()};
  for (const auto& dir : extra) {
    args.push_back("--bind");
    args.push_back(dir.string());
    args.push_back(dir.string());
  }
  // The desktop's path sockets; a folder that holds a writable one is kept.
  std::vector<std::filesystem::path> hidden;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    hidden.emplace_back(runtime);
  hidden.emplace_back("/tmp/.X11-unix");
  for (const auto& dir : hidden) {
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(dir, ec);
    if (ec || !std::filesystem::is_directory(canonical, ec)) continue;
    const auto holds = [&](const std::filesystem::path& inner) {
      return within(canonical_or_same(inner), canonical);
    };
    if (holds(writable_root) || std::any_of(extra.begin(), extra.end(), holds)) continue;
    args.push_back("--tmpfs");
    args.push_back(canonical.string());
  }
  for (std::string_view tail : {"--", "env", "-u", "PWD", "sh"})
    args.emplace_back(tail);
  args.emplace_back(flag);
  args.emplace_back(command);
  return args;
}

} // namespace evals::sandbox

namespace evals::runner {

Registered::Registered(Registered&& other) noexcept
    : path_(std::move(other.path_)), held_(std::exchange(other.held_, false)) {}

Registered& Registered::operator=(Registered&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

Registered::~Registered() {
  release();
}

void Registered::release() {
  if (!std::exchange(held_, false)) return;
  std::lock_guard lock(sandbox::ROOTS.mutex);
  auto& paths = sandbox::ROOTS.paths;
  for (auto it = paths.begin(); it != paths.end(); ++it)
    if (sandbox::same(*it, path_)) {
      paths.erase(it);
      return;
    }
}

} // namespace evals::runner
