// The remote side of a ship test: a bare repository that `origin` reaches
// through url.<bare>.insteadOf (so remote.origin.url reads
// "http://github.localhost/o/r" while fetch and push go to the bare copy),
// and a fake forge that the real `gh` reaches as github.localhost through
// HTTP_PROXY, with a GH_CONFIG_DIR of its own whose hosts.yml signs it in.
#pragma once

#include <filesystem>
#include <string>

#include "support/fake_forge.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace support {

class ShipRemote {
public:
  static constexpr const char* kUrl = "http://github.localhost/o/r";

  // Adds origin to `repo` and pushes its main branch there. Signed in to
  // github.localhost unless `signed_in` is false (an empty configuration).
  explicit ShipRemote(const GitRepo& repo, bool signed_in = true);

  const std::filesystem::path& bare() const { return bare_; }
  FakeForge& forge() { return forge_; }
  // The commit `branch` names in the bare copy, or "" when it has none.
  std::string bare_branch(const std::string& branch) const;

private:
  const GitRepo& repo_;
  FakeForge forge_;
  TempDir dir_{"corvanthis-forge"};
  std::filesystem::path bare_;
  EnvGuard config_;
  // gh reads HTTP_PROXY before http_proxy; curl reads only the lower-case
  // name, so other loopback servers of the test stay direct.
  EnvGuard proxy_{"HTTP_PROXY", forge_.url()};
  EnvGuard lower_proxy_{"http_proxy", std::nullopt};
  EnvGuard no_proxy_{"NO_PROXY", std::nullopt};
  EnvGuard lower_no_proxy_{"no_proxy", std::nullopt};
  // A token in the environment would sign gh in whatever hosts.yml says.
  EnvGuard gh_token_{"GH_TOKEN", std::nullopt};
  EnvGuard github_token_{"GITHUB_TOKEN", std::nullopt};
  EnvGuard gh_host_{"GH_HOST", std::nullopt};
};

} // namespace support
