// Where a repository pushes to and what the GitHub side holds: origin's
// addresses and their safe display forms, gh's repository name, whether gh
// is installed and signed in, the open pull request of a branch, and whether
// the last commit may be amended. Ship works with the remote "origin" only.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ship/plan.h"
#include "ship/store.h"
#include "store/db.h"

namespace ship::core {

// The fetch address of origin.
std::expected<std::string, std::string> remote_url(const std::string& git,
                                                   const std::filesystem::path& dir);
// Every push address of origin; never empty.
std::expected<std::vector<std::string>, std::string> push_urls(const std::string& git,
                                                               const std::filesystem::path& dir);
// remote.origin.url, or none.
std::optional<std::string> origin_configured(const std::string& git,
                                             const std::filesystem::path& dir);
// The address without user name and password.
std::string sanitize_url(std::string_view url);
// "host/owner/repo"-like display form, without a trailing "/" or ".git".
std::string remote_display(std::string_view url);
// The host of the display form, without a port; possibly empty.
std::string remote_host(std::string_view url);
// "host/owner/repo" as gh's --repo takes it, or none.
std::optional<std::string> gh_repo(std::string_view url);

struct GhState {
  bool installed = false;
  bool authed = false;
  std::optional<std::string> hint; // the command to run next
};
// Never fails.
GhState gh_state(const std::string& gh, const std::filesystem::path& dir, std::string_view host);

// The ship record of HEAD when it may be amended. Holds the database lock
// only for the record lookup, never during the fetch.
std::expected<store::Record, std::string> amend_check(const std::string& git,
                                                      const std::filesystem::path& root,
                                                      ::store::Db& db, const std::string& branch);

// The open pull request whose head is `branch`, or none.
std::expected<std::optional<Pr>, std::string> open_pr(const std::string& gh,
                                                      const std::filesystem::path& dir,
                                                      const std::string& repo,
                                                      const std::string& branch);

} // namespace ship::core
