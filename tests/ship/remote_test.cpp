/*
 * Checks how a remote's address is taken apart, what git and gh say about that remote, and when
 * the last commit may be amended. The address cases are plain string work, while the others run
 * programs in temporary repositories. A repository starts without an origin, and building a
 * ShipRemote on it supplies one, so the refusals for a missing origin have to be read first. The
 * amend cases also need a database row that ties HEAD to Ship.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "ship/remote.h"
#include "support/git_repo.h"
#include "support/ship_remote.h"

namespace {

namespace fs = std::filesystem;

// Sends each address through four functions that must agree on its parts. The host is empty for an
// absolute path, and a relative path still yields its first segment, such as ".." or "a.b".
TEST(Remote, AddressForms) {
  struct Case {
    std::string url, clean, display, host;
    // Empty unless the address names exactly an owner and a repository on an acceptable host. An
    // extra segment, an empty owner, a doubled dot, a leading hyphen or plain localhost each rule
    // it out.
    std::optional<std::string> repo;
  };
  // In the first row the spaces and "u:pw@" go from the clean form, which keeps ".git/"; the
  // display form also drops the scheme, the slash and ".git". In the ssh row port 2222 stays in
  // the display form but is absent from host and repo.
  const std::vector<Case> cases = {
      {" https://u:pw@github.com/o/r.git/ ", "https://github.com/o/r.git/", "github.com/o/r",
       "github.com", "github.com/o/r"},
      {"git@github.com:o/r.git", "github.com:o/r.git", "github.com/o/r", "github.com",
       "github.com/o/r"},
      {"https://x@host.io/", "https://host.io", "host.io", "host.io", std::nullopt},
      {"ssh://git@git.example.com:2222/o/r", "ssh://git.example.com:2222/o/r",
       "git.example.com:2222/o/r", "git.example.com", "git.example.com/o/r"},
      {"/srv/repos/r.git", "/srv/repos/r.git", "/srv/repos/r", "", std::nullopt},
      {"https://localhost/o/r", "https://localhost/o/r", "localhost/o/r", "localhost",
       std::nullopt},
      {"https://github.com/o/r/extra", "https://github.com/o/r/extra", "github.com/o/r/extra",
       "github.com", std::nullopt},
      {"https://github.com//r", "https://github.com//r", "github.com//r", "github.com",
       std::nullopt},
      // Paths on this computer and addresses whose host is no host name.
      {"../real/hang.git", "../real/hang.git", "../real/hang", "..", std::nullopt},
      {"./x/y.git", "./x/y.git", "./x/y", ".", std::nullopt},
      {"a.b/c/d", "a.b/c/d", "a.b/c/d", "a.b", std::nullopt},
      {"https://git..hub.com/o/r", "https://git..hub.com/o/r", "git..hub.com/o/r", "git..hub.com",
       std::nullopt},
      {"https://-x.com/o/r", "https://-x.com/o/r", "-x.com/o/r", "-x.com", std::nullopt},
      {"git@my-host.example.org:o/r", "my-host.example.org:o/r", "my-host.example.org/o/r",
       "my-host.example.org", "my-host.example.org/o/r"},
  };
  // The address is printed on failure, because the loop alone would not tell which row broke.
  for (const auto& c : cases) {
    EXPECT_EQ(ship::core::sanitize_url(c.url), c.clean) << c.url;
    EXPECT_EQ(ship::core::remote_display(c.url), c.display) << c.url;
    EXPECT_EQ(ship::core::remote_host(c.url), c.host) << c.url;
    EXPECT_EQ(ship::core::gh_repo(c.url), c.repo) << c.url;
  }
}

TEST(Remote, OriginAddresses) {
  support::GitRepo repo;
  EXPECT_EQ(ship::core::remote_url("git", repo.path()).error(),
            "This repository has no remote named \"origin\", so it cannot be pushed.");
  EXPECT_FALSE(ship::core::origin_configured("git", repo.path()));
  support::ShipRemote remote(repo);
  EXPECT_EQ(ship::core::remote_url("git", repo.path()), remote.bare().string());
  EXPECT_EQ(ship::core::push_urls("git", repo.path()),
            std::vector<std::string>{remote.bare().string()});
  // One origin has two faces here: the calls above resolve to the bare directory that git talks
  // to, while this one returns the web-style address that pull requests rely on.
  EXPECT_EQ(ship::core::origin_configured("git", repo.path()), support::ShipRemote::kUrl);
}

TEST(Remote, GhState) {
  support::GitRepo repo;
  // A program that cannot be found counts as not signed in either, and the hint is then about
  // installing, not logging in.
  auto absent = ship::core::gh_state("no-such-gh", repo.path(), "github.localhost");
  EXPECT_FALSE(absent.installed);
  EXPECT_FALSE(absent.authed);
  EXPECT_EQ(absent.hint, "brew install gh");
  {
    support::ShipRemote remote(repo);
    auto in = ship::core::gh_state("gh", repo.path(), "github.localhost");
    EXPECT_TRUE(in.installed && in.authed && !in.hint);
    // Sign-in is judged per host, so being signed in to github.localhost does not count for
    // other.example.
    auto out = ship::core::gh_state("gh", repo.path(), "other.example");
    EXPECT_TRUE(out.installed);
    EXPECT_FALSE(out.authed);
    EXPECT_EQ(out.hint, "gh auth login --hostname other.example");
  }
  support::GitRepo other;
  support::ShipRemote signed_out(other, /*signed_in=*/false);
  // With no host known, the hint leaves out the --hostname option.
  EXPECT_EQ(ship::core::gh_state("gh", other.path(), "").hint, "gh auth login");
  EXPECT_EQ(ship::core::gh_state("gh", other.path(), "github.localhost").hint,
            "gh auth login --hostname github.localhost");
}

// A shell script plays gh and prints a fixed reply whatever its arguments, so only the reading of
// the reply is tested.
TEST(Remote, OpenPrReadsGhsList) {
  support::TempDir dir;
  const fs::path script = dir / "gh";
  auto with_reply = [&](const std::string& reply) {
    // The quoted JSON marker keeps the shell from expanding anything in the reply. The file must
    // then be made executable, or it could not be started.
    support::write_file(script, "#!/bin/sh\ncat <<'JSON'\n" + reply + "\nJSON\n");
    ::chmod(script.c_str(), 0755);
    return ship::core::open_pr(script.string(), dir.path(), "github.com/o/r", "b");
  };
  // Valid JSON without a fitting entry means "no pull request", not a failure; only text that is
  // not JSON becomes an error.
  EXPECT_EQ(with_reply("[]").value(), std::nullopt);
  EXPECT_EQ(with_reply("{}").value(), std::nullopt);
  EXPECT_EQ(with_reply(R"([{"number":3,"headRefName":"other"}])").value(), std::nullopt);
  EXPECT_EQ(with_reply(R"([{"headRefName":"b"}])").value(), std::nullopt);
  EXPECT_EQ(with_reply(R"([{"number":3,"headRefName":"b","state":"CLOSED"}])").value(),
            std::nullopt);
  EXPECT_EQ(with_reply("not json").error(), "gh sent a reply that is not JSON.");
  // The entry for another branch is passed over although it comes first. The chosen one lacks url
  // and state, which become "" and "OPEN".
  auto found = with_reply(R"([{"number":3,"headRefName":"other"},)"
                          R"({"number":7,"headRefName":"b","isDraft":true,"baseRefName":"dev"}])");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(
      **found,
      (ship::core::Pr{.number = 7, .url = "", .is_draft = true, .state = "OPEN", .base = "dev"}));
}

class Amend : public ::testing::Test {
protected:
  Amend() {
    auto connection = store::sqlite::Connection::open(dir / "db.sqlite");
    EXPECT_TRUE(connection);
    EXPECT_TRUE(ship::store::ensure(*connection));
    // The table has to be ensured before this line, since the connection is moved away here.
    db = std::make_unique<::store::Db>(std::move(*connection));
  }
  // Marks the current HEAD as Ship's commit, so call it after committing. The cut to 40 characters
  // drops the newline that git prints after the id.
  void record_head(const std::string& branch) {
    auto guard = db->lock();
    ship::store::insert(guard.conn(), {.run_key = "r",
                                       .root = repo.path().string(),
                                       .branch = branch,
                                       .commit_sha = repo.git({"rev-parse", "HEAD"}).substr(0, 40),
                                       .via = "desktop"});
  }
  // Declared before db, so the folder exists before the database opens and outlives it.
  support::TempDir dir;
  std::unique_ptr<::store::Db> db;
  support::GitRepo repo;
};

TEST_F(Amend, OnlyAShipCommitNotOnAnotherRemoteBranch) {
  // Not Ship's commit: refused before any remote is asked (there is none).
  EXPECT_EQ(ship::core::amend_check("git", repo.path(), *db, "main").error(),
            "The last commit was not made by Ship, so it cannot be amended.");
  support::ShipRemote remote(repo);
  repo.git({"switch", "-q", "-c", "topic"});
  repo.write("a.txt", "a\n");
  repo.commit("a");
  record_head("topic");
  // The branch is not on the remote yet: the fetch's missing ref is fine.
  auto allowed = ship::core::amend_check("git", repo.path(), *db, "topic");
  ASSERT_TRUE(allowed) << allowed.error();
  EXPECT_EQ(allowed->branch, "topic");
  // Pushes the same commit under another name. Branch topic itself is still not on the remote, so
  // the refusal comes from origin's "other".
  repo.git({"push", "-q", "origin", "topic:other"});
  EXPECT_EQ(ship::core::amend_check("git", repo.path(), *db, "topic").error(),
            "The last commit is already on another remote branch, so it cannot be amended.");
}

} // namespace
