#include "agent/paths.h"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "llm/text.h"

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

bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

} // namespace

std::expected<fs::path, std::string> canonical_root(std::string_view project_path) {
  const fs::path trimmed(std::string(llm::trim(project_path)));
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
  auto outside = [&] {
    return std::unexpected(fmt::format("Path {} is outside the project folder.", path));
  };
  std::string_view trimmed = llm::trim(path);
  if (trimmed.empty()) trimmed = ".";
  const fs::path given{std::string(trimmed)};
  const fs::path joined = trimmed.starts_with('/') ? given : root / given;

  const auto components = parts(joined);
  fs::path existing;
  std::size_t used = 0;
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
    if (components[i] == "..") return outside();
    result /= components[i];
  }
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
    if (!out.empty() && out != "/") out += '/';
    out += part;
  }
  return out.empty() ? "." : out;
}

bool same(const fs::path& a, const fs::path& b) {
  return parts(a) == parts(b);
}

bool within(const fs::path& path, const fs::path& root) {
  const auto p = parts(path);
  const auto r = parts(root);
  if (r.size() > p.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i)
    if (p[i] != r[i]) return false;
  return true;
}

std::string text(const fs::path& path) {
  return llm::valid_utf8(path.native());
}

} // namespace agent::paths
