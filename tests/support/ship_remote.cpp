#include "support/ship_remote.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace support {
namespace fs = std::filesystem;
namespace {

std::string bin_dir() {
  return std::string(CORVANTHIS_SOURCE_DIR) + "/tests/support/bin";
}

std::string path_with_bin() {
  const char* old = std::getenv("PATH");
  return bin_dir() + ":" + (old ? old : "/usr/bin:/bin");
}

} // namespace

ShipRemote::ShipRemote(const GitRepo& repo, bool signed_in)
    : repo_(repo), path_("PATH", path_with_bin()),
      config_("GH_CONFIG_DIR", (dir_.path() / "gh").string()) {
  bare_ = dir_.path() / "o-r.git";
  gh_config_ = dir_.path() / "gh";
  fs::create_directories(gh_config_);
  if (signed_in)
    write_file(gh_config_ / "hosts.yml",
               "github.localhost:\n    oauth_token: gho_testtoken\n    user: tester\n");
  repo.git_result({"init", "-q", "--bare", bare_.string()});
  repo.git({"remote", "add", "origin", kUrl});
  repo.git({"config", "url." + bare_.string() + ".insteadOf", kUrl});
  repo.git({"push", "-q", "-u", "origin", "main"});
}

std::string ShipRemote::gh() {
  return bin_dir() + "/gh";
}

std::string ShipRemote::calls() const {
  std::error_code ec;
  if (!fs::exists(gh_config_ / "calls.log", ec)) return {};
  return read_file(gh_config_ / "calls.log");
}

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
