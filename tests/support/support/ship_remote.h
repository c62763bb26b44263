// The remote side of a ship test: a bare repository that `origin` reaches
// through url.<bare>.insteadOf (so remote.origin.url reads
// "http://github.localhost/o/r" while fetch and push go to the bare copy),
// and the fake `gh` of tests/support/bin first on PATH with a configuration
// folder of its own.
#pragma once

#include <filesystem>
#include <string>

#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace support {

class ShipRemote {
public:
  static constexpr const char* kUrl = "http://github.localhost/o/r";

  // Adds origin to `repo` and pushes its main branch there. Signed in to
  // github.localhost unless `signed_in` is false.
  explicit ShipRemote(const GitRepo& repo, bool signed_in = true);

  const std::filesystem::path& bare() const { return bare_; }
  const std::filesystem::path& gh_config() const { return gh_config_; }
  // The fake gh's program path.
  static std::string gh();
  // Every gh call's arguments so far, one line each.
  std::string calls() const;
  // The commit `branch` names in the bare copy, or "" when it has none.
  std::string bare_branch(const std::string& branch) const;

private:
  const GitRepo& repo_;
  TempDir dir_{"corvanthis-forge"};
  std::filesystem::path bare_;
  std::filesystem::path gh_config_;
  EnvGuard path_;
  EnvGuard config_;
};

} // namespace support
