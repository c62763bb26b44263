// The image scheme's scope: files at any depth below <data_dir>/images, and
// nothing else (canonical paths, no "..", no symbolic link leading out).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// `request_path` is the decoded absolute path the page asked for.
std::expected<std::filesystem::path, std::string>
resolve_image_path(const std::filesystem::path& data_dir, std::string_view request_path);

} // namespace platform
