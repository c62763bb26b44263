/*
 * Asks git and gh about origin and turns their answers into addresses, display names and checks.
 * The address helpers build on one another: sanitize_url drops the user part, remote_display
 * shapes the result into host and path, and remote_host and gh_repo cut their answers from that.
 * The command helpers start a process on each call and keep nothing between calls; amend_check
 * also looks in the ship records and fetches the branch before it judges HEAD.
 */
#include "ship/remote.h"

#include <cctype>

#include <fmt/format.h>

#include "ship/core.h"
#include "text/text.h"

namespace ship::core {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kOrigin = "origin";

// The text before the first ":" when no "/" comes before it (the scp-like
// "user@host:path" form); npos otherwise.
std::size_t scp_colon(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return colon;
  const auto slash = text.find('/');
  // A slash before the colon makes the text a path: "./a:b" gives npos, while "git@host:o/r" gives
  // 8.
  return slash != std::string_view::npos && slash < colon ? std::string_view::npos : colon;
}

std::string_view after_last_at(std::string_view text) {
  // The last "@" counts, since a password may hold one itself: "u:p@ss@host" becomes "host".
  const auto at = text.rfind('@');
  return at == std::string_view::npos ? text : text.substr(at + 1);
}

// "open" in any ASCII letter case.
bool open_word(std::string_view word) {
  constexpr std::string_view kOpen = "open";
  if (word.size() != kOpen.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(word[i])) != kOpen[i]) return false;
  return true;
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    // For a last line without a newline find gives npos, which the minimum turns into the end of
    // the text. The minimum in remove_prefix keeps end + 1 from running past it.
    const auto end = std::min(text.find('\n'), text.size());
    std::string line(::text::trim(text.substr(0, end)));
    if (!line.empty()) out.push_back(std::move(line));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return out;
}

} // namespace

std::expected<std::string, std::string> remote_url(const std::string& git, const fs::path& dir) {
  auto url = core::git(git, dir, {"remote", "get-url", std::string(kOrigin)});
  if (!url)
    return std::unexpected(fmt::format(
        "This repository has no remote named \"{}\", so it cannot be pushed.", kOrigin));
  return url;
}

std::expected<std::vector<std::string>, std::string> push_urls(const std::string& git,
                                                               const fs::path& dir) {
  auto out = core::git(git, dir, {"remote", "get-url", "--push", "--all", std::string(kOrigin)});
  if (!out) return std::unexpected(std::move(out.error()));
  auto urls = lines(*out);
  if (urls.empty())
    return std::unexpected(fmt::format("This repository has no push address for \"{}\".", kOrigin));
  return urls;
}

std::optional<std::string> origin_configured(const std::string& git, const fs::path& dir) {
  // Reads the setting as configured, whereas remote get-url also applies insteadOf rewrites. An
  // unset and an empty value both count as none.
  auto url = core::git(git, dir, {"config", "--get", fmt::format("remote.{}.url", kOrigin)});
  if (!url || url->empty()) return std::nullopt;
  return std::move(*url);
}

std::string sanitize_url(std::string_view url) {
  const std::string_view text = ::text::trim(url);
  if (const auto sep = text.find("://"); sep != std::string_view::npos) {
    const std::string_view scheme = text.substr(0, sep);
    const std::string_view rest = text.substr(sep + 3);
    const auto slash = rest.find('/');
    // Only the part before the first slash is searched for "@", so one in the path survives: after
    // the scheme, "u:t@host/a@b" becomes "host/a@b". Without a slash the whole rest is the
    // authority.
    const std::string_view authority = rest.substr(0, slash);
    const std::string_view path =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    const std::string_view host = after_last_at(authority);
    if (path.empty()) return fmt::format("{}://{}", scheme, host);
    return fmt::format("{}://{}/{}", scheme, host, path);
  }
  if (const auto colon = scp_colon(text); colon != std::string_view::npos)
    return fmt::format("{}:{}", after_last_at(text.substr(0, colon)), text.substr(colon + 1));
  return std::string(text);
}

std::string remote_display(std::string_view url) {
  const std::string clean = sanitize_url(url);
  std::string shown;
  if (const auto sep = clean.find("://"); sep != std::string::npos) {
    shown = clean.substr(sep + 3);
  } else if (const auto colon = scp_colon(clean); colon != std::string::npos) {
    std::string_view path = std::string_view(clean).substr(colon + 1);
    // "host:/o/r" and "host:o/r" both show as "host/o/r".
    path = ::text::ascii_trim_start(path, "/");
    shown = fmt::format("{}/{}", clean.substr(0, colon), path);
  } else {
    shown = clean;
  }
  // Slashes go first, since "o/r.git/" does not end in ".git" until its slash is gone.
  shown.resize(::text::ascii_trim_end(shown, "/").size());
  while (shown.ends_with(".git"))
    shown.resize(shown.size() - 4);
  return shown;
}

std::string remote_host(std::string_view url) {
  const std::string shown = remote_display(url);
  const std::string host = shown.substr(0, shown.find('/'));
  // The first segment may still carry a port: "host:8443" becomes "host".
  return host.substr(0, host.find(':'));
}

namespace {

// Letters, digits and inner "-" in each label, single dots, at least one.
bool host_name(std::string_view host) {
  // A dot is demanded, so "localhost" or a bare SSH alias gives no repository.
  if (host.find('.') == std::string_view::npos) return false;
  while (true) {
    const auto dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label)
      if (!std::isalnum(c) && c != '-') return false;
    // With no dot left, the label just checked was the last. A name ending in a dot leaves an
    // empty label for the next round and is refused.
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

} // namespace

std::optional<std::string> gh_repo(std::string_view url) {
  // Only an address with "://" or the scp-like form names a host; anything
  // else is a path on this computer.
  const std::string clean = sanitize_url(url);
  // Tested on the sanitized text, because the display form has lost the "://" or colon that tells
  // an address from a local path.
  if (clean.find("://") == std::string::npos && scp_colon(clean) == std::string::npos)
    return std::nullopt;
  const std::string shown = remote_display(url);
  const auto slash = shown.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string host = shown.substr(0, slash);
  host = host.substr(0, host.find(':'));
  const std::string rest = shown.substr(slash + 1);
  const auto next = rest.find('/');
  if (next == std::string::npos) return std::nullopt;
  const std::string owner = rest.substr(0, next);
  const std::string name = rest.substr(next + 1);
  // Exactly two segments may follow the host: "example.com/o/r" passes, while "example.com/o" and
  // "example.com/o/r/x" give none.
  if (name.find('/') != std::string::npos) return std::nullopt;
  if (!host_name(host) || owner.empty() || name.empty()) return std::nullopt;
  return fmt::format("{}/{}/{}", host, owner, name);
}

GhState gh_state(const std::string& gh, const fs::path& dir, std::string_view host) {
  // A gh that cannot start and one that exits with an error are treated alike, and the sign-in
  // check is skipped for both.
  auto version = proc::run(gh, dir, {"--version"}, kGhEnv, 60);
  if (!version || !version->ok)
    return GhState{.installed = false, .authed = false, .hint = "brew install gh"};
  std::vector<std::string> args = {"auth", "status"};
  // The same host goes into the check and into the hint, so the suggested command signs in where
  // the check failed.
  if (!host.empty()) {
    args.emplace_back("--hostname");
    args.emplace_back(host);
  }
  if (auto status = proc::run(gh, dir, args, kGhEnv, 30); status && status->ok)
    return GhState{.installed = true, .authed = true, .hint = std::nullopt};
  return GhState{.installed = true,
                 .authed = false,
                 .hint = host.empty() ? std::string("gh auth login")
                                      : fmt::format("gh auth login --hostname {}", host)};
}

std::expected<store::Record, std::string> amend_check(const std::string& git, const fs::path& root,
                                                      ::store::Db& db, const std::string& branch) {
  auto head = core::git(git, root, {"rev-parse", "--verify", "HEAD"});
  if (!head) return std::unexpected(std::string(kNoCommits));
  std::optional<store::Record> record;
  {
    // The guard ends with this block, so other users of the database do not wait for the fetch,
    // which may take 60 seconds.
    auto guard = lock(db);
    record = store::by_commit(guard.conn(), ::text::valid_utf8(root.native()), *head);
  }
  if (!record)
    return std::unexpected(
        std::string("The last commit was not made by Ship, so it cannot be amended."));
  auto fail_fetch = [](std::string_view why) {
    return std::unexpected(fmt::format(
        "Could not check the remote for newer commits ({}), so amending is not offered.", why));
  };
  // The leading + lets the tracking ref move even when the remote branch was rewritten and the
  // update is not a fast-forward.
  auto fetched =
      proc::run(git, root,
                {"fetch", "--quiet", std::string(kOrigin),
                 fmt::format("+refs/heads/{}:refs/remotes/{}/{}", branch, kOrigin, branch)},
                kGitEnv, 60);
  if (!fetched) return fail_fetch(fetched.error());
  // A branch that does not exist on the remote is no obstacle, so that one failure, known by git's
  // message, lets the check go on; other failures end it.
  if (!fetched->ok && fetched->std_err.find("couldn't find remote ref") == std::string::npos)
    return fail_fetch(tail(fetched->std_err));
  auto containing =
      core::git(git, root, {"branch", "-r", "--contains", *head, "--format=%(refname)"});
  if (!containing)
    return std::unexpected(
        fmt::format("Could not tell where the last commit is: {}", containing.error()));
  // For branch "feat", refs/remotes/origin/feat may contain the commit, but
  // refs/remotes/origin/main refuses the amend, since other work may already build on it.
  // origin/HEAD only points at another remote branch, so it is passed over.
  const std::string own = fmt::format("refs/remotes/{}/{}", kOrigin, branch);
  const std::string remote_head = fmt::format("refs/remotes/{}/HEAD", kOrigin);
  for (const auto& line : lines(*containing))
    if (line != own && line != remote_head)
      return std::unexpected(std::string(
          "The last commit is already on another remote branch, so it cannot be amended."));
  return std::move(*record);
}

std::expected<std::optional<Pr>, std::string> open_pr(const std::string& gh, const fs::path& dir,
                                                      const std::string& repo,
                                                      const std::string& branch) {
  auto out = core::gh(gh, dir,
                      {"pr", "list", "--repo", repo, "--head", branch, "--state", "open", "--json",
                       "number,url,isDraft,state,headRefName,baseRefName"});
  if (!out) return std::unexpected(std::move(out.error()));
  auto value = types::parse_or_discarded(*out);
  if (value.is_discarded())
    return std::unexpected(std::string("gh sent a reply that is not JSON."));
  if (!value.is_array()) return std::nullopt;
  for (const auto& item : value) {
    if (!item.is_object()) continue;
    const auto head = item.find("headRefName");
    // The name is compared again here, so an entry for another branch, or without a text name, is
    // not returned.
    if (head == item.end() || !head->is_string() || head->get<std::string>() != branch) continue;
    const auto state = item.find("state");
    // A missing state passes and leaves the default "OPEN" in place.
    if (state != item.end() && state->is_string() && !open_word(state->get<std::string>()))
      continue;
    Pr pr;
    // Missing or mistyped members keep the defaults of Pr, so 0 marks a number that could not be
    // read.
    if (auto n = item.find("number"); n != item.end() && n->is_number_unsigned())
      pr.number = n->get<std::uint64_t>();
    if (auto url = item.find("url"); url != item.end() && url->is_string())
      pr.url = url->get<std::string>();
    if (auto draft = item.find("isDraft"); draft != item.end() && draft->is_boolean())
      pr.is_draft = draft->get<bool>();
    if (state != item.end() && state->is_string()) pr.state = state->get<std::string>();
    if (auto base = item.find("baseRefName"); base != item.end() && base->is_string())
      pr.base = base->get<std::string>();
    // The first matching entry decides: without a number the result is none, and later entries are
    // not looked at.
    if (pr.number == 0) return std::nullopt;
    return pr;
  }
  return std::nullopt;
}

} // namespace ship::core
