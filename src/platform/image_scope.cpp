/*
 * Turns a requested path into the canonical path of a regular file below the images folder, or an
 * error text.
 */
#include "platform/image_scope.h"

#include <fmt/format.h>

namespace platform {

std::expected<std::filesystem::path, std::string>
resolve_image_path(const std::filesystem::path& data_dir, std::string_view request_path) {
  auto refuse = [&] {
    return std::unexpected(fmt::format("Not allowed to load {}", request_path));
  };
  std::filesystem::path requested(request_path);
  if (!requested.is_absolute()) return refuse();
  for (const auto& part : requested)
    if (part == "..") return refuse();

  std::error_code ec;
  // canonical needs an existing path, so without an images folder every request is refused.
  auto root = std::filesystem::canonical(data_dir / "images", ec);
  if (ec) return refuse();
  auto file = std::filesystem::canonical(requested, ec);
  if (ec) return std::unexpected(fmt::format("File not found: {}", request_path));
  // Component-wise prefix test: "images2/x" is not below "images".
  auto [root_end, file_it] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  // The whole root must match, and something must follow it: the images folder itself is refused.
  if (root_end != root.end() || file_it == file.end()) return refuse();
  if (!std::filesystem::is_regular_file(file, ec)) return refuse();
  return file;
}

} // namespace platform
