// Shows a file selected in its folder in the desktop's file manager, without
// a window: the FileManager1 "ShowItems" call on the session bus, else the
// containing folder opened with the default handler.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace platform {

// `path` must be absolute. The error is the cause: the bus's or the opener's.
std::expected<void, std::string> reveal(const std::filesystem::path& path);

} // namespace platform
