// Opens addresses and files with the desktop's default handler (`xdg-open`,
// found on PATH and given the target as its one argument).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::opener {

// The first executable file named `program` in the folders of PATH.
std::optional<std::filesystem::path> find_on_path(std::string_view program);

// Runs `xdg-open target`. Fails when the program is missing, cannot start, or
// ends with a failure status within `wait`; a handler still running after
// `wait` counts as opened and is reaped in the background.
std::expected<void, std::string>
open_with_default_handler(std::string_view target,
                          std::chrono::milliseconds wait = std::chrono::milliseconds(3000));

} // namespace platform::opener
