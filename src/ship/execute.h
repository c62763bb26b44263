// The step runner of a reviewed ship plan: the commit (on a new branch when
// the plan says so), the push to origin and the pull request, each recorded
// in the ship records. A failed step ends the run and says what was done.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ship/core.h"
#include "ship/plan.h"
#include "store/db.h"

namespace ship::core {

struct Step {
  std::string name;  // "commit", "push" or "pr"
  std::string state; // "done", "skipped" or "failed"
  std::string detail;
};

struct Outcome {
  std::vector<Step> steps;
  std::optional<std::string> commit_sha;
  std::optional<Pr> pr;
  std::optional<std::string> error;

  void step(std::string name, std::string state, std::string detail);
  // Appends a failed step and sets `error`.
  Outcome& fail(std::string name, const std::string& error);
};
types::Json to_json(const Outcome& outcome);

// Puts the index back after a failed staging, only while HEAD is still
// `head`: to `tree` when known, else unstages the selected paths that were
// not staged before. Results ignored.
void restore_index(const std::string& git, const std::filesystem::path& dir,
                   const std::string& head, const std::optional<std::string>& tree,
                   const std::vector<std::string>& before,
                   const std::vector<std::string>& selected);

// How staging hands the paths to `update-index --add --remove --replace`, in
// `chunks()` runs: on its input, as arguments, or path by path from the
// start. A run that fails (changing nothing) is done again path by path, so
// that the error names the first bad path. The caller restores the index
// after any failure.
enum class Staging { Stdin, Arguments, OneByOne };
// Stages the selected paths as `git add -A` would: a present path added, a
// missing tracked one removed, entries in their way displaced.
std::expected<void, std::string> stage(const std::string& git, const std::filesystem::path& dir,
                                       const std::vector<std::string>& files,
                                       Staging from = Staging::Stdin);

// Stages exactly the selected paths (and what they displace) and commits them
// with `message`.
std::expected<void, std::string> stage_and_commit(const Tools& tools,
                                                  const std::filesystem::path& dir,
                                                  const std::vector<std::string>& files,
                                                  std::string_view message, bool amend);

// Opens or updates the plan's pull request and reads it back.
std::expected<Pr, std::string> ship_pr(const Tools& tools, const std::filesystem::path& dir,
                                       const Plan& plan);

// Runs the plan's steps in `plan.root`; `via` is stored in the commit's
// record ("desktop" when absent).
Outcome execute(const Tools& tools, ::store::Db& db, const Plan& plan, const std::string& run_key,
                const std::optional<std::string>& via);

} // namespace ship::core
