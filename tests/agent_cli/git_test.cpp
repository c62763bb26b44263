// Working-tree snapshots in real repositories, and the redaction pattern.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/cli/git.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using agent::cli::Snapshot;

TEST(Redact, KeysAndBearerTokens) {
  // A key needs at least 16 characters after "sk-": 15 stay as they are, while 1234567890123456 is
  // replaced. Dashes and underscores count towards the key, and upper or lower case makes no
  // difference. A bearer token needs something after the blank or tab, so "bearer " alone is kept.
  // The match may start inside a word, which is why "mybearer" leaves "my" behind.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"k sk-abcdefghijklmnop1 and Bearer abc.def", "k [REDACTED] and [REDACTED]"},
      {"sk-abcdefghijklmno", "sk-abcdefghijklmno"}, // 15 characters stay
      {"SK-ABCDEFGHIJKLMNOP-_x more", "[REDACTED] more"},
      {"Authorization: Bearer abc123", "Authorization: [REDACTED]"},
      {"bearer ", "bearer "},
      {"mybearer\ttok x", "my[REDACTED] x"},
      {"a sk-1234567890123456 b sk-abcdefghijklmnopq", "a [REDACTED] b [REDACTED]"},
      {"nothing here", "nothing here"},
  };
  for (const auto& [line, expected] : cases)
    EXPECT_EQ(agent::cli::redact(line), expected) << line;
}

TEST(Snapshot, RunsNoMonitorOrHookOfTheRepository) {
  support::GitRepo repo;
  repo.write("a.txt", "a\n");
  support::TempDir marks("cli-trap");
  // The mark lies outside the repository, so it cannot appear in the snapshot itself. Since a.txt
  // is not committed here, finding it in the result proves that git's status was really read.
  repo.trap(marks / "ran");
  auto snapshot = agent::cli::git_snapshot(repo.path());
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->contains("a.txt"));
  EXPECT_FALSE(fs::exists(marks / "ran")) << support::read_file(marks / "ran");
}

TEST(Snapshot, WorkingTreeStates) {
  support::GitRepo repo;
  repo.write("a.txt", "a\n");
  repo.write("dir/with blank.txt", "b\n");
  repo.write("line\nbreak.txt", "c\n");
  repo.commit("files");

  // A clean tree gives an empty map, which differs from the missing value returned outside git.
  // Starting in a subfolder still finds the top of the repository.
  auto clean = agent::cli::git_snapshot(repo.path() / "dir");
  ASSERT_TRUE(clean);
  EXPECT_TRUE(clean->empty());
  EXPECT_TRUE(agent::cli::snapshot_changes(*clean, *clean).empty());
  EXPECT_EQ(agent::cli::git_toplevel(repo.path() / "dir"), fs::canonical(repo.path()));

  // A rename shows as two entries, the old name with "gone" and the new one with a value. A
  // deleted file is "gone" as well.
  repo.git({"mv", "a.txt", "moved.txt"});
  repo.write("dir/with blank.txt", "bb\n");
  repo.write("line\nbreak.txt", "cc\n");
  fs::remove(repo / "README.md");
  repo.write("new file.txt", "n\n");
  auto before = agent::cli::git_snapshot(repo.path());
  ASSERT_TRUE(before);
  std::vector<std::string> keys;
  for (const auto& [path, value] : *before)
    keys.push_back(path);
  // The keys come in byte order, hence README.md before a.txt. Blanks and line breaks appear
  // unquoted, so the names cannot come from splitting output into lines.
  EXPECT_EQ(keys, (std::vector<std::string>{"README.md", "a.txt", "dir/with blank.txt",
                                            "line\nbreak.txt", "moved.txt", "new file.txt"}));
  EXPECT_EQ(before->at("a.txt"), "gone");
  EXPECT_EQ(before->at("README.md"), "gone");
  EXPECT_NE(before->at("moved.txt"), "gone");

  // Modified again, restored to the committed state, untouched.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  repo.write("dir/with blank.txt", "bbb\n");
  // The restored file is clean again and drops out of the second snapshot. It still counts as
  // changed because it is a key of the first one only.
  repo.git({"checkout", "--", "line\nbreak.txt"});
  auto after = agent::cli::git_snapshot(repo.path());
  ASSERT_TRUE(after);
  EXPECT_EQ(agent::cli::snapshot_changes(*before, *after),
            (std::vector<std::string>{"dir/with blank.txt", "line\nbreak.txt"}));

  // Same size and time: not a change.
  const auto time = fs::last_write_time(repo / "new file.txt");
  // The new text has the same two bytes in length, and the write moves the time, so the old time
  // is put back afterwards. The contents differ, yet no change is reported: a snapshot does not
  // tell such files apart.
  repo.write("new file.txt", "m\n");
  fs::last_write_time(repo / "new file.txt", time);
  auto same = agent::cli::git_snapshot(repo.path());
  ASSERT_TRUE(same);
  EXPECT_TRUE(agent::cli::snapshot_changes(*after, *same).empty());
}

// Names that are not UTF-8, in a folder whose name is not either: each file
// is read by its own bytes, so a change to one already changed is seen, and
// it is reported with U+FFFD.
TEST(Snapshot, NamesThatAreNotUtf8) {
  support::TempDir dir("cli-names");
  const fs::path top = dir / "top\xFF";
  fs::create_directories(top / "sub");
  support::GitRepo::env();
  ASSERT_EQ(std::system(("git init -q '" + top.string() + "'").c_str()), 0);
  // Both names turn into the same text once their bad byte becomes U+FFFD. The size of 2 checked
  // below shows that the snapshot keeps them apart and that the replacement happens only in the
  // reported changes.
  for (const char* name : {"a\xFE.txt", "a\xFF.txt"})
    std::ofstream(top / name) << "one\n";
  EXPECT_EQ(agent::cli::git_toplevel(top / "sub"), fs::canonical(top));
  auto before = agent::cli::git_snapshot(top);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->size(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ofstream(top / "a\xFF.txt") << "two, longer\n";
  auto after = agent::cli::git_snapshot(top);
  ASSERT_TRUE(after);
  EXPECT_EQ(agent::cli::snapshot_changes(*before, *after),
            (std::vector<std::string>{"a\xEF\xBF\xBD.txt"}));
}

// Callers can tell a folder outside git from a clean tree, since there is no snapshot at all
// instead of an empty one.
TEST(Snapshot, OutsideGitThereIsNone) {
  support::TempDir plain;
  EXPECT_FALSE(agent::cli::git_toplevel(plain.path()));
  EXPECT_FALSE(agent::cli::git_snapshot(plain.path()));
}

// Values are only compared for equality. Here a is the same in both, b differs, c exists only
// before and d only after, so the last three are reported in order of name.
TEST(Snapshot, ChangesOfTwoMaps) {
  const Snapshot before{{"a", "1:1"}, {"b", "2:2"}, {"c", "gone"}};
  const Snapshot after{{"a", "1:1"}, {"b", "2:3"}, {"d", "4:4"}};
  EXPECT_EQ(agent::cli::snapshot_changes(before, after), (std::vector<std::string>{"b", "c", "d"}));
}

} // namespace
