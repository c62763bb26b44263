// The arena's own git layer. Every git it starts has hooks and the file-system
// monitor off, never prompts and takes no optional locks. A project command
// names the project's folder; a worktree command names a contender's worktree
// and its own git record, so git never wanders into another repository. Every
// call blocks until git has ended.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "arena_agents/record.h"
#include "proc/child.h"

namespace arena_agents::git {

struct WtInfo {
  std::string admin_dir;
  std::string common_dir;
};

inline constexpr std::size_t kPatchCap = 0x200000;

// "Git is not installed (or is not on the PATH), and the Agent Arena needs
// it." or "Could not run git: {}".
std::string spawn_err(const proc::StartError& error);

// git with `proc::git_settings()`, then -C <folder> <args>:
// standard output, or git's trimmed error output ("git {} failed" when it
// printed none).
std::expected<std::string, std::string> run(const std::filesystem::path& folder,
                                            const std::vector<std::string>& args);
// The same, decoded and trimmed.
std::expected<std::string, std::string> text(const std::filesystem::path& folder,
                                             const std::vector<std::string>& args);

// The prepared worktree command, or the missing-record sentence.
std::expected<proc::Options, std::string> wt_cmd(const std::filesystem::path& worktree,
                                                 const std::string& admin_dir);
std::expected<std::string, std::string> wt_run(const std::filesystem::path& worktree,
                                               const std::string& admin_dir,
                                               const std::vector<std::string>& args);

// Deletes a path only below the arena folder, a link as a link.
std::expected<void, std::string> remove_inside(const std::filesystem::path& path,
                                               const std::filesystem::path& arena_folder);
// Removes one contender's worktree: through git when the project is there,
// else by hand, with git's record only when it is an arena worktree's.
std::expected<void, std::string> remove_worktree(const std::filesystem::path& repo,
                                                 const std::filesystem::path& worktree,
                                                 const std::filesystem::path& arena_folder,
                                                 const WtInfo& info);
// When a worktree's own record is gone (its project moved): the records in
// the given repositories' git folders whose "gitdir" names that worktree are
// deleted, and no other. Whether one was found.
bool remove_moved_records(const std::vector<std::filesystem::path>& repos,
                          const std::filesystem::path& worktree);

// git's own bytes in; names out as valid UTF-8. `names`, when given, gets each
// file's name as git wrote it, for asking git about it again.
DiffStats parse_numstat(std::string_view output, std::vector<std::string>* names = nullptr);
std::vector<std::string> parse_gitlinks(std::string_view output);
// The changed paths (named by git's own bytes) whose `filter` attribute is
// set, as valid UTF-8.
std::expected<std::vector<std::string>, std::string>
filtered_paths(const std::filesystem::path& worktree, const std::string& admin_dir,
               const std::vector<std::string>& paths);

struct Diff {
  DiffStats summary;
  std::string patch; // at most kPatchCap bytes
  bool cut_short = false;
  std::vector<std::string> filtered;
  std::vector<std::string> nested;
};
// A contender's changes against the base, untracked files included.
std::expected<Diff, std::string> diff(const std::filesystem::path& worktree,
                                      const std::string& base, const std::string& admin_dir);

// The project still stands where the arena started: HEAD and tracked files.
std::expected<void, std::string> check_start_state(const std::filesystem::path& project,
                                                   const std::string& base,
                                                   const std::string& head);
// git apply <extra> with the patch on its standard input.
std::expected<void, std::string> apply_with(const std::filesystem::path& project,
                                            const std::vector<std::string>& extra,
                                            const std::string& patch);
// A check run, then the apply to the working tree.
std::expected<void, std::string> apply_patch(const std::filesystem::path& project,
                                             const std::string& patch);

} // namespace arena_agents::git
