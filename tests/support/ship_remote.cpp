/*
 * Gives a test's repository a bare origin in a temporary folder, reached through git's URL
 * rewriting, and a gh configuration folder beside it. The rewrite must be in place before the
 * push, or git would try to reach kUrl itself.
 */
#include "support/ship_remote.h"

namespace support {
namespace fs = std::filesystem;

ShipRemote::ShipRemote(const GitRepo& repo, bool signed_in)
    : repo_(repo), config_("GH_CONFIG_DIR", (dir_.path() / "gh").string()) {
  bare_ = dir_.path() / "o-r.git";
  fs::create_directories(dir_.path() / "gh");
  if (signed_in)
    write_file(dir_.path() / "gh" / "hosts.yml",
               "github.localhost:\n    oauth_token: gho_testtoken\n    user: tester\n"
               "    git_protocol: https\n");
  repo.git_result({"init", "-q", "--bare", bare_.string()});
  repo.git({"remote", "add", "origin", kUrl});
  repo.git({"config", "url." + bare_.string() + ".insteadOf", kUrl});
  repo.git({"push", "-q", "-u", "origin", "main"});
}

// The full ref name keeps a tag of the same name from matching; a missing branch gives an empty
// string.
std::string ShipRemote::bare_branch(const std::string& branch) const {
  auto result =
      repo_.git_result({"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}, bare_);
  if (result.exit_code != 0) return {};
  std::string out = result.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
    out.pop_back();
  return out;
}

} // namespace support
