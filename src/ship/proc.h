// The one blocking runner behind every git and gh command: standard input
// empty or the caller's bytes, written while both outputs are read on a
// thread (8 MiB kept per stream, the pipes still drained),
// a time-out that kills the whole process group. git never runs a program the
// repository's configuration names for a file-system monitor, and runs the
// repository's hooks only for the user's own commits and pushes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ship::proc {

using Env = std::array<std::pair<std::string_view, std::string_view>, 4>;

struct Out {
  std::string std_out; // bytes as written, at most about 8 MiB
  std::string
      std_err; // UTF-8 with invalid sequences replaced; ends with the stop note after a time-out
  bool ok = false;      // exited on its own with status 0
  bool out_cut = false; // standard output went past 8 MiB and was cut
};

// How much standard output a caller wants.
struct Keep {
  std::size_t bytes = 8 * 1024 * 1024;
  // Stop the child's output there (its further writes fail) instead of
  // draining it to the end; for callers that show only the start.
  bool then_stop = false;
};

// Whose call a git run is: the program's own runs none of the repository's
// hooks; the user's own commit or push keeps them, as the user's git would.
enum class Hooks { off, user };

// The settings every git run starts with (`proc::git_settings`): no
// file-system monitor, no bare repository found by discovery, and no hooks
// unless they are the user's.
std::vector<std::string> git_settings(Hooks hooks);

// Runs `program` (looked up on the PATH) in `dir` with `env` set over the
// inherited environment; a program whose file name is "git" gets
// `git_settings(hooks)` before `args`, and one given `input` reads it as its
// standard input (else an empty one). Errors: "{} is not installed (or is
// not on the PATH).", "Could not run {}: {}", or the system's text when
// waiting fails.
std::expected<Out, std::string> run(const std::string& program, const std::filesystem::path& dir,
                                    const std::vector<std::string>& args, const Env& env,
                                    std::uint64_t timeout_seconds, Keep keep = {},
                                    Hooks hooks = Hooks::off,
                                    std::optional<std::string> input = std::nullopt);

} // namespace ship::proc
