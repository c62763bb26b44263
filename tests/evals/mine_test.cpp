/*
 * Fixes the rules for turning a draft into a task, saving it to the user's own suite and writing
 * files into a workspace. A draft goes through build_task, which trims and checks it; the
 * resulting task goes to save_task, which adds it to evals/my-tasks.json below the data folder.
 * safe_write is tested on its own with paths that lead outside. Failures come back as values whose
 * exact text is compared, so rewording a message breaks these tests.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "evals/mine.h"
#include "evals/workspace.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using evals::mine::TaskDraft;

// Covers the helpers for names, contents and ids. In these cases letter case does not matter and a
// folder name does not count: Secrets.yaml is secret, secrets/notes.txt is not.
TEST(Authoring, SecretNamesTextAndSlugs) {
  for (const char* name : {".env.local", "server.PEM", "dir/id_rsa.pub", "credentials.json",
                           "Secrets.yaml", "a/b/x.KEY", "id_ed25519.pub"})
    EXPECT_TRUE(evals::mine::looks_secret(name)) << name;
  // Near misses: a longer or shorter extension, or the bare word without its dot.
  for (const char* name : {"env", "key", "my.keys", "notes.txt", "a.pe", "secrets/notes.txt"})
    EXPECT_FALSE(evals::mine::looks_secret(name)) << name;

  const std::string text = "h\xc3\xa9";
  EXPECT_EQ(evals::mine::as_text(std::as_bytes(std::span(text.data(), text.size()))), text);
  // The length is needed, since building from the literal alone would stop at the NUL and give
  // "a".
  const std::string nul("a\0b", 3);
  EXPECT_FALSE(evals::mine::as_text(std::as_bytes(std::span(nul.data(), nul.size()))));
  // The byte 0xff never occurs in valid UTF-8.
  const std::string bad = "a\xff";
  EXPECT_FALSE(evals::mine::as_text(std::as_bytes(std::span(bad.data(), bad.size()))));

  EXPECT_EQ(evals::mine::slug("Add retry to fetch() in client.py"),
            "add-retry-to-fetch-in-client-py");
  EXPECT_EQ(evals::mine::slug("!!! ???"), "");
  EXPECT_EQ(evals::mine::slug(std::string(100, 'A')), std::string(40, 'a'));
  EXPECT_EQ(evals::mine::slug("\u212Aelvin \u0130stanbul caf\u00e9"), "kelvin-i-stanbul-caf");
  // The cut can leave a hyphen at the end, which goes.
  EXPECT_EQ(evals::mine::slug(std::string(39, 'a') + " b"), std::string(39, 'a'));
}

TEST(Authoring, BuildingADraftChecksSizeTextAndTheSuiteRules) {
  TaskDraft big{.id = "t", .title = "", .objective = "o", .check = "true"};
  // Each file alone is under the limit, so it is the sum that is refused: 3,000,000 / 1,048,576 is
  // about 2.86, shown as 2.9.
  big.files = {{"a.txt", std::string(1'500'000, 'a')}, {"b.txt", std::string(1'500'000, 'b')}};
  auto refused = evals::mine::build_task(big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The files add up to 2.9 MB; the limit is 2 MB.");

  TaskDraft binary{.id = "t",
                   .title = "",
                   .objective = "o",
                   .check = "true",
                   .files = {{"a.bin", std::string("x\0y", 3)}}};
  EXPECT_EQ(evals::mine::build_task(binary).error(), "a.bin is not a text file.");

  // An empty file is valid text, so this draft gets as far as the path rule, whose message names
  // the task.
  TaskDraft escape{
      .id = "t", .title = "", .objective = "o", .check = "true", .files = {{"../x", ""}}};
  EXPECT_EQ(evals::mine::build_task(escape).error(),
            "Task t: the path \"../x\" must be relative and stay inside the task folder.");

  // Surrounding blanks go from the fields, and a title that is then empty takes the id.
  TaskDraft fine{.id = " my-task ", .title = " ", .objective = " o ", .check = " true "};
  auto task = evals::mine::build_task(fine);
  ASSERT_TRUE(task) << task.error();
  EXPECT_EQ(task->id, "my-task");
  EXPECT_EQ(task->title, "my-task");
  EXPECT_EQ(task->objective, "o");
  EXPECT_EQ(task->check, "true");
}

TEST(Authoring, SavingAppendsIndentedAndLeavesABrokenFileAlone) {
  support::TempDir data;
  TaskDraft draft{.id = " my-task ", .title = "", .objective = "o", .check = "true"};
  auto task = evals::mine::build_task(draft);
  ASSERT_TRUE(task);
  auto saved = evals::mine::save_task(data.path(), *task);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->path, data / "evals" / "my-tasks.json");
  EXPECT_EQ(saved->tasks, 1u);
  // Compared as text, so key order, indentation and the absence of a final newline count too. The
  // step limit, time limit and protected list were not set in the draft.
  EXPECT_EQ(support::read_file(saved->path), R"({
  "name": "my-tasks",
  "version": 1,
  "tasks": [
    {
      "id": "my-task",
      "title": "my-task",
      "objective": "o",
      "files": {},
      "check": "true",
      "max_steps": 20,
      "timeout_secs": 600,
      "protected": []
    }
  ]
})");
  auto again = evals::mine::save_task(data.path(), *task);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            "my-tasks already has a task with the id \"my-task\". Choose another id.");
  // No temporary sibling stays.
  EXPECT_EQ(std::distance(fs::directory_iterator(data / "evals"), fs::directory_iterator()), 1);

  // Valid JSON that breaks a suite rule: it must be refused and left byte for byte, not replaced
  // by a new suite.
  const std::string broken = "{\"name\": \"my-tasks\", \"version\": 1, \"tasks\": []}";
  support::write_file(saved->path, broken);
  auto refused = evals::mine::save_task(data.path(), *task);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            saved->path.string() +
                " could not be read, so nothing was saved: The suite has no tasks.");
  EXPECT_EQ(support::read_file(saved->path), broken);
}

TEST(Workspace, WritesStayInsideTheRootAndNeverFollowLinks) {
  support::TempDir root;
  support::TempDir elsewhere;
  // The leading ".." is dropped instead of refused, so the file lands directly in the root.
  ASSERT_TRUE(evals::safe_write(root.path(), "../escape.txt", "e"));
  EXPECT_EQ(support::read_file(root / "escape.txt"), "e");
  // An absolute path is taken as relative to the root, and its missing folder is created.
  ASSERT_TRUE(evals::safe_write(root.path(), "/etc/y", "y"));
  EXPECT_EQ(support::read_file(root / "etc" / "y"), "y");
  // Nothing remains once ".." is dropped, so there is no file to write.
  EXPECT_EQ(evals::safe_write(root.path(), "..", "").error(), "empty path");

  // A link at the file's place is replaced; its target stays.
  support::write_file(elsewhere / "target.txt", "keep");
  fs::create_symlink(elsewhere / "target.txt", root / "check.py");
  ASSERT_TRUE(evals::safe_write(root.path(), "check.py", "mine"));
  EXPECT_FALSE(fs::is_symlink(root / "check.py"));
  EXPECT_EQ(support::read_file(root / "check.py"), "mine");
  EXPECT_EQ(support::read_file(elsewhere / "target.txt"), "keep");

  // A link on the way is refused.
  fs::create_directory_symlink(elsewhere.path(), root / "lib");
  // Unlike a link at the file's own place, one used as a folder would carry the write to its
  // target.
  auto refused = evals::safe_write(root.path(), "lib/x.py", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (root / "lib").string() + " is not a plain folder");
  EXPECT_FALSE(fs::exists(elsewhere / "x.py"));
}

} // namespace
