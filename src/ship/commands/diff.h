// One file's changes as git's patch text, for the ship dialog and the phone,
// and whether a folder can be shipped at all. Both only read.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace state {
struct AppState;
}

namespace ship {

// Diffs longer than this are cut at a character boundary, then noted.
inline constexpr std::size_t kDiffShown = 204'800;

// The file's diff against HEAD (against an empty file when git does not
// track it), in the run's folder when it has one. Blocks on git.
std::expected<std::string, std::string> diff_in(state::AppState& app, const std::string& git,
                                                std::string_view project_path,
                                                std::string_view path,
                                                std::optional<std::string_view> run_id);

// The same in the repository at `root`.
std::expected<std::string, std::string> diff_at(const std::string& git,
                                                const std::filesystem::path& root,
                                                std::string_view path);

// Whether the folder (the run's, when it has one) lies in a git repository.
bool is_repo_in(state::AppState& app, const std::string& git, std::string_view project_path,
                std::optional<std::string_view> run_id);

} // namespace ship
