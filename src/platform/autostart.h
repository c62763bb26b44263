// Launch at login as an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/<name>.desktop (default ~/.config/autostart),
// starting the given executable with the single argument `--hidden`.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::autostart {

std::expected<std::filesystem::path, std::string> entry_path(std::string_view name);

// The Exec value for `executable --hidden`, quoted and escaped as the Desktop
// Entry Specification requires.
std::string exec_line(const std::filesystem::path& executable);
std::string entry_text(std::string_view name, const std::filesystem::path& executable);

std::expected<void, std::string> enable(std::string_view name,
                                        const std::filesystem::path& executable);
// Removing an entry that does not exist succeeds.
std::expected<void, std::string> disable(std::string_view name);
std::expected<bool, std::string> is_enabled(std::string_view name);

// The running executable, as /proc/self/exe names it, without the
// " (deleted)" of a file replaced since it started; the error only when that
// path is missing.
std::expected<std::filesystem::path, std::string> current_executable();

} // namespace platform::autostart
