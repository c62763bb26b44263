// The git and gh wrappers over the runner, with their fixed environments and
// limits, and the small helpers beside them. Every call blocks until the
// child has ended; callers that serve the window run them on a blocking worker.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proc/temp.h"
#include "ship/proc.h"
#include "store/db.h"

namespace ship::core {

// The programs that Ship runs; bare names are looked up on the PATH.
struct Tools {
  std::string git = "git";
  std::string gh = "gh";
};

// GIT_TERMINAL_PROMPT=0, GIT_EDITOR=true, GIT_LITERAL_PATHSPECS=1, LC_ALL=C
extern const proc::Env kGitEnv;
// GH_PROMPT_DISABLED=1, GIT_TERMINAL_PROMPT=0, GH_NO_UPDATE_NOTIFIER=1, NO_COLOR=1
extern const proc::Env kGhEnv;

// The trimmed standard output (60 s); the error is `tail` of git's error
// output, "git {} failed", "git {} printed more than 8 MiB, so its output was
// not used." (the first argument each time) or the runner's sentence.
std::expected<std::string, std::string> git(const std::string& program,
                                            const std::filesystem::path& dir,
                                            const std::vector<std::string>& args);
// As `git`, with `input` as git's standard input.
std::expected<std::string, std::string> git(const std::string& program,
                                            const std::filesystem::path& dir,
                                            const std::vector<std::string>& args,
                                            std::string input);
// What a listing of the index or the work tree keeps: one line per path
// outgrows the runner's 8 MiB in a large tree.
inline constexpr proc::Keep kListing{.bytes = 256 * 1024 * 1024};
// As `git`, with the standard output as git wrote it: not trimmed, invalid
// UTF-8 kept, up to `kListing` ("git {} printed more than 256 MiB, so its
// output was not used."); for `-z` listings, whose names may begin or end
// with blanks.
std::expected<std::string, std::string> git_raw(const std::string& program,
                                                const std::filesystem::path& dir,
                                                const std::vector<std::string>& args,
                                                std::optional<std::string> input = std::nullopt);
// Whether git ran and succeeded (60 s).
bool git_ok(const std::string& program, const std::filesystem::path& dir,
            const std::vector<std::string>& args);
// The runner's result unchanged (120 s).
std::expected<proc::Out, std::string> git_out(const std::string& program,
                                              const std::filesystem::path& dir,
                                              const std::vector<std::string>& args,
                                              proc::Hooks hooks = proc::Hooks::off);
// As `git`, with the gh environment and 120 s.
std::expected<std::string, std::string> gh(const std::string& program,
                                           const std::filesystem::path& dir,
                                           const std::vector<std::string>& args);

// A child's error output trimmed, with bearer tokens, credentials in URLs and
// GitHub tokens masked, cut to its last 2048 bytes at a character boundary.
std::string tail(std::string_view text);

// A new file "corvanthis-ship-{uuid}.txt" in the temporary folder holding
// `contents`, mode 0600, removed when dropped.
std::expected<::proc::temp::Entry, std::string> temp_file(std::string_view contents);

// Paths handed to one git run, as arguments or on its input, go in runs of
// at most this many bytes.
inline constexpr std::size_t kChunkBytes = 256 * 1024;
// `count` items cut into consecutive runs of at most `kChunkBytes`, item i
// taking `bytes(i)` (a longer item makes a run of its own), as [first, end)
// index pairs.
template <class Bytes>
std::vector<std::pair<std::size_t, std::size_t>> chunks(std::size_t count, Bytes bytes) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t first = 0;
  std::size_t used = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t size = bytes(i);
    if (i > first && used + size > kChunkBytes) {
      out.emplace_back(first, i);
      first = i;
      used = 0;
    }
    used += size;
  }
  if (first < count) out.emplace_back(first, count);
  return out;
}
// `paths` in runs of at most `kChunkBytes` of path bytes, each path counted
// with one separator.
std::vector<std::pair<std::size_t, std::size_t>> chunks(const std::vector<std::string>& paths);

// The application's database lock.
::store::Db::Guard lock(::store::Db& db);

// The full id of HEAD, or "This repository has no commits yet. Make a first
// commit, then try again."
std::expected<std::string, std::string> head_sha(const std::string& program,
                                                 const std::filesystem::path& dir);

// "This repository has no commits yet. Make a first commit, then try again."
inline constexpr std::string_view kNoCommits =
    "This repository has no commits yet. Make a first commit, then try again.";

} // namespace ship::core
