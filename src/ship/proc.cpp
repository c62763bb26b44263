/*
 * Runs one child process to its end or to a time limit and returns its output. The arguments are
 * assembled first, then the child is spawned, waited for, stopped if it is late, and its output
 * collected. Failures to start or to wait come back as errors, while a non-zero exit or a time-out
 * still gives an Out whose ok is false.
 */
#include "ship/proc.h"

#include <chrono>

#include <fmt/format.h>

#include "proc/child.h"
#include "proc/git.h"
#include "text/text.h"

namespace ship::proc {

std::vector<std::string> git_settings(Hooks hooks) {
  return ::proc::git_settings(hooks == Hooks::off ? ::proc::GitHooks::off : ::proc::GitHooks::user);
}

std::expected<Out, std::string> run(const std::string& program, const std::filesystem::path& dir,
                                    const std::vector<std::string>& args, const Env& env,
                                    std::uint64_t timeout_seconds, Keep keep, Hooks hooks,
                                    std::optional<std::string> input) {
  std::vector<std::string> full;
  // The file name is compared, so a full path such as /usr/bin/git gets the settings too. They go
  // before the arguments because git takes its global options ahead of the subcommand.
  if (std::filesystem::path(program).filename() == "git") full = git_settings(hooks);
  full.insert(full.end(), args.begin(), args.end());
  ::proc::Options options{.program = program,
                          .args = std::move(full),
                          .dir = dir,
                          .env = {},
                          .max_output = keep.bytes,
                          .stop_output_when_full = keep.then_stop,
                          .input = std::move(input)};
  for (const auto& [name, value] : env)
    options.env.emplace_back(name, value);
  auto child = ::proc::Child::spawn(options);
  if (!child) {
    if (child.error().not_found)
      return std::unexpected(fmt::format("{} is not installed (or is not on the PATH).", program));
    return std::unexpected(fmt::format("Could not run {}: {}", program, child.error().message));
  }
  auto exit = child->wait_for(std::chrono::seconds(timeout_seconds));
  if (!exit) return std::unexpected(std::move(exit.error()));
  const bool timed_out = !*exit;
  if (timed_out) exit = child->kill_group();
  auto [out, err] = child->collect(std::chrono::seconds(1));
  // ok tests timed_out first, so the status is not dereferenced after a kill.
  Out result{.std_out = std::move(out.bytes),
             .std_err = ::text::valid_utf8(err.bytes),
             .ok = !timed_out && (*exit)->success(),
             .out_cut = out.cut};
  if (timed_out)
    result.std_err +=
        fmt::format("\n[{} ran longer than {} s and was stopped]", program, timeout_seconds);
  return result;
}

} // namespace ship::proc
