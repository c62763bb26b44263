#include "agent/paths.h"

#include <system_error>

#include <fmt/format.h>

namespace agent::paths {
namespace fs = std::filesystem;

std::expected<fs::path, std::string> canonical_root(std::string_view project_path) {
  std::string_view trimmed = project_path;
  const auto first = trimmed.find_first_not_of(" \t\r\n\f\v");
  trimmed = first == std::string_view::npos ? std::string_view() : trimmed.substr(first);
  trimmed = trimmed.substr(0, trimmed.find_last_not_of(" \t\r\n\f\v") + 1);
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(trimmed), ec);
  if (ec)
    return std::unexpected(
        fmt::format("Project folder {} is not usable: {}", project_path, ec.message()));
  if (!fs::is_directory(canonical, ec) || ec)
    return std::unexpected(fmt::format("Project path {} is not a directory.", project_path));
  return canonical;
}

} // namespace agent::paths
