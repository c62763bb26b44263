// How the file tools reach files below the run folder: the checks a write
// passes, bounded reads of a file about to change, and replacement through a
// temporary sibling, each reaching its file without following links.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "agent/paths.h"

namespace agent::tools::files {

constexpr std::size_t kEditMax = 16 * 1024 * 1024; // bytes a file may hold to be edited

std::string errno_text(int error);
std::string in_git(std::string_view path);
std::string too_large(std::string_view path);

// The path argument resolved inside the root, for a write: nothing inside a
// .git folder, links included (the resolved path has them followed).
std::expected<std::filesystem::path, std::string> writable(const std::filesystem::path& root,
                                                           std::string_view path);

// An existing file's bytes before a write, read through its folder without
// following links; `too_large` (and nothing read) past kEditMax bytes.
struct Held {
  std::string bytes;
  bool too_large = false;
};
std::expected<Held, std::string> read_held(const std::filesystem::path& root,
                                           const std::filesystem::path& path);

// Replaces the file at `path` below the root with `content`: a temporary
// sibling is written and synced, then renamed over the file inside its
// folder, which is reached without following links. An existing file keeps
// its mode. `arg` is the path as the model gave it, for the messages.
std::expected<void, std::string> replace_file(const std::filesystem::path& root,
                                              const std::filesystem::path& path,
                                              std::string_view arg, std::string_view content,
                                              paths::Folders folders);

// Creates or replaces the file at `path` inside the root, with its folders.
std::expected<std::filesystem::path, std::string>
write_inside(const std::filesystem::path& root, std::string_view path, std::string_view content);

// Occurrences of `needle` scanned from the start, without overlaps.
std::size_t count_occurrences(std::string_view text, std::string_view needle);

} // namespace agent::tools::files
