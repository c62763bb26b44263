// The check runner: one shell command line that decides whether a piece of
// work is right, run in the sandbox with a fixed environment, in a process
// group of its own, under a time limit and an output cap. Its output goes to
// a log file in the temporary folder, so memory does not grow with it; only
// the last 8192 bytes are read back. `run_check` blocks its thread until the
// check has ended and its group is gone: callers run it on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "types/json.h"

namespace evals {

struct CheckOutcome {
  std::string output; // the cleaned tail, or why the check did not run
  // When the shell exited on its own: bwrap's exit code, which the reporter's
  // single line confirms; none for a signal, a stop or a tampered verdict.
  std::optional<std::int32_t> exit;
  bool passed = false; // exited with 0 on its own
  // Set when the sandbox could not start: bwrap's sentence, or the system's.
  // `output` is then "could not start the check: {}" with it.
  std::optional<std::string> start_error;
};

// {"passed", "exit", "output"}: the order the commands answer in.
types::Json to_json(const CheckOutcome& outcome);

inline constexpr std::uint64_t kOutputCap = 10 * 1024 * 1024;

// Never fails: every problem is an outcome that did not pass.
CheckOutcome run_check(const std::filesystem::path& folder, std::string_view command,
                       std::chrono::milliseconds limit);

// Whether checks can run in the sandbox here: one confined `true` with a limit
// of 5 s; nothing when it passed, else why not (bwrap's sentence).
std::optional<std::string> sandbox_problem();

// SIGKILL to the whole process group; failures are ignored.
void kill_group(std::uint32_t group);

// Unicode white space trimmed from both ends; of a longer text, the last 2048
// characters.
std::string tail(std::string_view text);

} // namespace evals
