// Writing a task's files into a throwaway folder without ever leaving it:
// components that climb or start at the root are dropped, a link or file on
// the way is refused, and what stands at the file's own place is removed
// (a link as a link) before the file is created exclusively.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "evals/suite.h"

namespace evals {

// The error is the system's description, "empty path" or "{} is not a plain
// folder".
std::expected<void, std::string> safe_write(const std::filesystem::path& root,
                                            std::string_view relative, std::string_view content);

// Creates the folder with its parents, then writes every file in path order.
std::expected<void, std::string> write_workspace(const std::filesystem::path& folder,
                                                 const Task& task);

} // namespace evals
