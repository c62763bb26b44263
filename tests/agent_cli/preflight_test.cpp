// The checks before a run: Antigravity's Read only conditions and whether the
// library can serve a search.
#include <gtest/gtest.h>

#include "agent/cli/preflight.h"
#include "library/db.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

using types::Access;

TEST(Preflight, AntigravityReadOnlyConditions) {
  support::TempDir plain;
  support::GitRepo repo;
  support::TempDir home;
  const std::string git_refusal =
      "Antigravity can only run Read only in a git project: it has no read-only mode of its own, "
      "so the run is checked against git afterwards. Use Auto, another harness, or `git init` "
      "this folder.";
  EXPECT_FALSE(agent::cli::antigravity_preflight(Access::Auto, plain.path(), home.path()));
  EXPECT_EQ(agent::cli::antigravity_preflight(Access::ReadOnly, plain.path(), home.path()),
            git_refusal);
  EXPECT_FALSE(agent::cli::antigravity_preflight(Access::ReadOnly, repo.path(), std::nullopt));

  const auto file = home / ".gemini/antigravity-cli/settings.json";
  const auto finding = [&](const std::string& finding) {
    return "Your Antigravity settings (" + file.string() + ") " + finding +
           ", so a Read only run could change things. Change it back, or use another harness.";
  };
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"j({"agentMode":" plan "})j", std::nullopt},
      {R"j({"agentMode":"Plan"})j", finding(R"(set agentMode to "Plan")")},
      {R"j({"agentMode":"auto","permissions":{"allow":["x"]}})j",
       finding(R"(set agentMode to "auto")")},
      {R"j({"toolPermission":" yolo"})j", finding(R"(set toolPermission to " yolo")")},
      {R"j({"toolPermission":3,"agentMode":"default"})j", std::nullopt},
      {R"j({"permissions":{"allow":["Bash(*)"]}})j",
       finding("pre-approve actions in permissions.allow")},
      {R"j({"permissions":{"allow":[]},"toolPermission":"request-review"})j", std::nullopt},
      {R"j({"permissions":["allow"]})j", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    support::write_file(file, text);
    EXPECT_EQ(agent::cli::antigravity_preflight(Access::ReadOnly, repo.path(), home.path()),
              expected)
        << text;
  }
}

TEST(Preflight, LibraryCollections) {
  support::TempDir data;
  const auto folder = data / "library";
  EXPECT_EQ(agent::cli::library_preflight(folder, {}),
            "there is no Library yet. Index a collection on the Library page first.");
  {
    auto db = library::db::open(folder);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->exec(
        "INSERT INTO collections(id, name, created_at) VALUES ('a', 'A', 'now'), ('b', 'B', 'now');"
        "INSERT INTO docs(collection_id, path, name, status, chunks) VALUES"
        " ('a', '/x', 'x', 'pending', 3), ('b', '/y', 'y', 'indexed', 0);"));
  }
  const std::string none = "no indexed collection matches. Index one on the Library page first.";
  EXPECT_EQ(agent::cli::library_preflight(folder, {}), none);
  {
    auto db = library::db::open(folder);
    ASSERT_TRUE(db->exec("INSERT INTO docs(collection_id, path, name, status, chunks) VALUES"
                         " ('b', '/z', 'z', 'indexed', 2);"));
  }
  EXPECT_FALSE(agent::cli::library_preflight(folder, {}));
  EXPECT_FALSE(agent::cli::library_preflight(folder, {"zz", "b"}));
  EXPECT_EQ(agent::cli::library_preflight(folder, {"a"}), none);
}

} // namespace
