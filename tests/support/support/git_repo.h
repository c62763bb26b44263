// A real git repository in a temporary folder: `git init -b main` with an
// identity of its own, no system configuration and a HOME of its own, since
// the machines that run the tests may have no git identity at all.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace support {

class GitRepo {
public:
  // With `commit`, one first commit of "README.md".
  explicit GitRepo(bool commit = true);

  const std::filesystem::path& path() const { return root_; }
  std::filesystem::path operator/(std::string_view name) const { return root_ / name; }

  // Runs git in the repository (or `dir`); a failure fails the test.
  std::string git(const std::vector<std::string>& args) const;
  ProcessResult git_result(const std::vector<std::string>& args,
                           const std::filesystem::path& dir = {}) const;
  void write(std::string_view name, std::string_view content) const;
  // Stages everything and commits.
  void commit(std::string_view message = "change") const;
  // Sets a file-system monitor and hooks (post-checkout, post-index-change,
  // reference-transaction, pre-commit, post-commit, pre-push) that each add a
  // line naming themselves ("fsmonitor" for the monitor) to `log` when git
  // runs them. Set it last: this fixture's own git runs them too.
  void trap(const std::filesystem::path& log) const;

  // The variables every git child of a test gets (HOME, GIT_CONFIG_NOSYSTEM,
  // the identity), as NAME=value entries; they are also set in this process.
  static const std::vector<std::string>& env();

private:
  TempDir dir_{"corvanthis-git"};
  std::filesystem::path root_;
};

} // namespace support
