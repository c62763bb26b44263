// Read-only questions asked of a git repository: its top folder, its changed
// files, acceptable branch names and paths, the default branch, the commits
// a push would carry and a fingerprint of files. Nothing here changes the
// repository or contacts a remote; nothing is cached.
#pragma once

#include <atomic>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ship/core.h"

namespace ship::core {

// One changed path of the working tree.
struct Change {
  std::string path; // relative to the repository root, "/" separators
  std::string kind; // "added", "modified", "deleted", "untracked" or "conflict"
  bool staged = false;
  bool operator==(const Change&) const = default;
};

// A change as the status listing holds it, viewing the listing's text.
struct ChangeView {
  std::string_view path;
  std::string_view kind; // as `Change::kind`
  bool staged = false;
  bool replaced = false; // git's name was not UTF-8: `path` is it with U+FFFD
};
// git's status listing read in one pass: its text and the changed paths in
// it, sorted, each once, as views into that text, or for a name that is not
// UTF-8 into its replaced form.
struct StatusListing {
  std::unique_ptr<std::string> text; // held apart, so views survive a move
  std::unique_ptr<std::deque<std::string>> replaced = std::make_unique<std::deque<std::string>>();
  std::vector<ChangeView> entries;
};

// The canonical top folder of the work tree holding `folder` (trimmed).
std::expected<std::filesystem::path, std::string> repo_root(const std::string& program,
                                                            std::string_view folder);
// Where a plan starts: the repository's top folder, the full id of HEAD and
// the branch checked out, none when HEAD is detached.
struct Start {
  std::filesystem::path root;
  std::string head;
  std::optional<std::string> branch;
};
// `repo_root` of `folder`, HEAD and `symbolic-ref --short HEAD`, asked in one
// git run; the error is `repo_root`'s, else `kNoCommits`.
std::expected<Start, std::string> repo_start(const std::string& program, std::string_view folder);
// A branch-name slug: at most six lower-case words joined by "-", at most 40
// characters, "changes" when nothing is left.
std::string slug(std::string_view text);
// Accepts a branch name that may be created or pushed.
std::expected<void, std::string>
check_branch(const std::string& program, const std::filesystem::path& dir, std::string_view name);
// A user-selected path in clean relative form, or "Refusing {}: {}.".
std::expected<std::string, std::string>
check_path(const std::string& program, const std::filesystem::path& root, std::string_view path);
// `check_path` of each path, in order, with one index query for them all.
std::vector<std::expected<std::string, std::string>>
check_each(const std::string& program, const std::filesystem::path& root,
           const std::vector<std::string>& paths);
// `check_path` of each path in order, with one index query for them all;
// the refusal is the one the first bad path gets from `check_path`.
std::expected<std::vector<std::string>, std::string>
check_paths(const std::string& program, const std::filesystem::path& root,
            const std::vector<std::string>& paths);
// The changed paths, sorted, each once.
std::expected<std::vector<Change>, std::string> changes(const std::string& program,
                                                        const std::filesystem::path& dir);
// What `changes` lists, as views into git's own listing.
std::expected<StatusListing, std::string> status_listing(const std::string& program,
                                                         const std::filesystem::path& dir);
// Paths whose staged content differs from HEAD.
std::expected<std::vector<std::string>, std::string> staged_paths(const std::string& program,
                                                                  const std::filesystem::path& dir);
// Never fails: falls back to "main".
std::string default_branch(const std::string& program, const std::filesystem::path& dir);
// "{short id} {subject}" of the commits a push of `branch` would carry besides
// the one being made, oldest first; never fails.
std::vector<std::string> earlier_commits(const std::string& program,
                                         const std::filesystem::path& dir,
                                         const std::string& branch, bool new_branch,
                                         const std::string& base, bool drop_newest);
// "{path}:{blob id}", "{path}:link:{target}" or "{path}:deleted" per file.
// Once `stop` is set no further git run starts and the call fails.
std::expected<std::vector<std::string>, std::string>
blob_ids(const Tools& tools, const std::filesystem::path& root,
         const std::vector<std::string>& files, const std::atomic<bool>* stop = nullptr);
// Lower-case hexadecimal SHA-256.
std::string sha(std::string_view bytes);
// Whether the file's contents may hold credentials, so that no model is
// shown them: environment files, keys and certificates, token files, and any
// path that mentions "secret".
bool sensitive(std::string_view path);

} // namespace ship::core
