/*
 * Checks how suite text becomes tasks or one error sentence, which files of a task count as
 * protected, how suite files are read from disk, and whether the built-in suite can be solved. The
 * two helpers below build a valid suite, so a case can change one member and tie the resulting
 * error to that change. Most errors are compared as whole sentences, so rewording a message means
 * changing these tests as well. The last test goes through a task's full path: write its files,
 * run the check, copy in the solution, run the check again.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

#include "evals/check.h"
#include "evals/suite.h"
#include "evals/workspace.h"
#include "support/bwrap.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using types::Json;

// Valid as it stands. It leaves out max_steps, timeout_secs and protected, so tests that do not
// set them see the defaults.
Json task(const std::string& id = "t") {
  return {{"id", id},
          {"title", "T"},
          {"objective", "Do it."},
          {"files", {{"check.py", "print(1)"}}},
          {"check", "python3 check.py"}};
}
std::string suite_text(const Json& tasks, const Json& name = "s") {
  return Json{{"name", name}, {"version", 1}, {"tasks", tasks}}.dump();
}

TEST(Suites, EveryRuleInOrderWithItsSentence) {
  // Sets one member of the valid task, replacing or adding it, and wraps the task in a suite of
  // its own.
  auto with = [](const char* key, Json value) {
    Json t = task();
    t[key] = std::move(value);
    return suite_text(Json::array({t}));
  };
  // The first task breaks a late rule and the second an early one. The expected error is the first
  // task's, so all rules are applied to one task before the next is looked at.
  Json blank_check_then_bad_id = Json::array({task("a"), task("b.c")});
  blank_check_then_bad_id[0]["check"] = " ";
  // Text made only of spaces or newlines counts as empty for the name, objective and check. The id
  // with an accented letter shows that letters means ASCII letters.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {suite_text(Json::array({task()}), "   "), "The suite needs a name."},
      {suite_text(Json::array()), "The suite has no tasks."},
      {with("id", "a.b"), "Task id \"a.b\" must be letters, digits, - or _."},
      {with("id", ""), "Task id \"\" must be letters, digits, - or _."},
      {with("id", "caf\u00e9"), "Task id \"caf\u00e9\" must be letters, digits, - or _."},
      {suite_text(Json::array({task("x"), task("x")})), "Two tasks share the id \"x\"."},
      {with("objective", " \n"), "Task t has no objective."},
      {with("check", ""), "Task t has an empty check."},
      {with("max_steps", 0), "Task t needs max_steps and timeout_secs above zero."},
      {with("files", {{"../a.py", ""}}),
       "Task t: the path \"../a.py\" must be relative and stay inside the task folder."},
      {with("files", {{"./a.py", ""}}),
       "Task t: the path \"./a.py\" must be relative and stay inside the task folder."},
      {with("protected", {"/tmp/a.py"}),
       "Task t: the path \"/tmp/a.py\" must be relative and stay inside the task folder."},
      {with("protected", {"other.py"}), "Task t: protected file \"other.py\" is not in files."},
      {suite_text(blank_check_then_bad_id), "Task a has an empty check."},
  };
  for (const auto& [text, sentence] : cases) {
    auto suite = evals::parse_suite(text);
    ASSERT_FALSE(suite) << text;
    EXPECT_EQ(suite.error(), sentence) << text;
  }
}

TEST(Suites, JsonFaultsNameTheirPlace) {
  // Two spaces and the six characters of the quoted key fill columns 1 to 8 of the second line, so
  // column 9 is the colon right after the repeated key.
  const std::string repeated = "{\"name\":\"s\",\n  \"name\":\"t\",\"version\":1,\"tasks\":[]}";
  auto duplicate = evals::parse_suite(repeated);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(),
            "This is not a valid eval suite: duplicate field `name` at line 2 column 9");
  // The task's closing brace is at column 43, and the reported place is the character after it: a
  // missing field is known only once the object has ended.
  auto missing = evals::parse_suite(R"({"name":"s","version":1,"tasks":[{"id":"t"}]})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "This is not a valid eval suite: missing field `title` at line 1 "
                             "column 44");
  // Here the place is the start of the value: the minus sign stands at column 23.
  auto type = evals::parse_suite(R"({"name":"s","version":-1,"tasks":[]})");
  ASSERT_FALSE(type);
  EXPECT_TRUE(type.error().starts_with("This is not a valid eval suite: invalid value: integer "
                                       "`-1`"))
      << type.error();
  EXPECT_TRUE(type.error().ends_with(" at line 1 column 23")) << type.error();
  // Only the prefix and the line are compared, which leaves the wording of the syntax fault free
  // to change.
  auto syntax = evals::parse_suite("{\"name\":\"s\"} x");
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().starts_with("This is not a valid eval suite: ")) << syntax.error();
  EXPECT_NE(syntax.error().find("line 1"), std::string::npos) << syntax.error();
}

TEST(Suites, DefaultsUnknownMembersAndSafePaths) {
  Json t = task("Fix_1-a");
  t["description"] = "ignored";
  // Doubled slashes, an inner dot and a trailing slash are accepted, whereas a leading "./" is
  // refused in the rule test above. Keys are stored as written: "a//b.py" is still found under
  // that spelling.
  t["files"] = {{"a//b.py", ""}, {"a/./b.py", ""}, {"src/", ""}, {"check.py", ""}};
  // Differs from the first id only in the case of one letter, and the two do not clash.
  Json other = task("fix_1-a");
  auto suite = evals::parse_suite(suite_text(Json::array({t, other})));
  ASSERT_TRUE(suite) << suite.error();
  const auto& first = suite->tasks[0];
  EXPECT_EQ(first.max_steps, 20u);
  EXPECT_EQ(first.timeout_secs, 600u);
  EXPECT_TRUE(first.protected_.empty());
  EXPECT_TRUE(first.files.contains("a//b.py"));
}

TEST(Suites, ProtectedPathsAreTheFilesTheCheckNamesThenTheListed) {
  evals::Task t;
  t.files = {{"check.py", ""}, {"lib/util.py", ""}, {"check.sh", ""}, {"app.conf", ""}};
  // Words of the command are matched against the keys of files after a leading "./" or surrounding
  // quotes are removed. A file name inside a longer word, as in --config=app.conf, does not count.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"python3 ./check.py lib/util.py", {"check.py", "lib/util.py"}},
      {"pytest", {}},
      {"sh 'check.sh'", {"check.sh"}},
      {"tool --config=app.conf", {}},
  };
  for (const auto& [check, wanted] : cases) {
    t.check = check;
    EXPECT_EQ(t.protected_paths(), wanted) << check;
  }
  t.check = "python3 check.py";
  // check.py is both named by the check and listed, and app.conf is listed twice; the result holds
  // each once, with app.conf ahead of check.py.
  t.protected_ = {"app.conf", "check.py", "app.conf"};
  EXPECT_EQ(t.protected_paths(), (std::vector<std::string>{"app.conf", "check.py"}));
}

TEST(Suites, LoadingAFileReportsThePathAsGiven) {
  support::TempDir dir;
  support::write_file(dir / "s.json", suite_text(Json::array({task()})));
  // Spaces around the path are dropped for opening the file, but the error below repeats the path
  // with its leading space, hence the two spaces after "read".
  EXPECT_TRUE(evals::load_suite_file("  " + (dir / "s.json").string() + " "));
  auto missing = evals::load_suite_file(" /no/such.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not read  /no/such.json: No such file or directory");
}

TEST(Suites, OnlyRegularFilesUpTo64MBAreRead) {
  support::TempDir dir;
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a plain open would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Setting the length after creating an empty file gives the wanted size without writing that
  // much data.
  const auto sized = [&](const char* name, std::uintmax_t size) {
    support::write_file(dir / name, "");
    fs::resize_file(dir / name, size); // sparse
    return (dir / name).string();
  };
  // One byte above the limit is the smallest size that must be refused.
  const std::string over = sized("over.json", evals::kSuiteFileLimit + 1);
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/dev/zero", "Could not read /dev/zero: it is not a regular file."},
      {(dir / "fifo").string(),
       "Could not read " + (dir / "fifo").string() + ": it is not a regular file."},
      {dir.path().string(),
       "Could not read " + dir.path().string() + ": it is not a regular file."},
      {over, "Could not read " + over + ": it is larger than 64 MB."},
  };
  for (const auto& c : cases) {
    // /dev/zero never reaches an end, so the time limit catches a loader that reads a good deal
    // before it looks at the file type.
    const auto started = std::chrono::steady_clock::now();
    auto loaded = evals::load_suite_file(c.path);
    ASSERT_FALSE(loaded) << c.path;
    EXPECT_EQ(loaded.error(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << c.path;
  }
}

TEST(CoreSuite, TenTasksInOrderWithTheirProtectedFiles) {
  const auto suite = evals::core_suite();
  EXPECT_EQ(suite.name, "core");
  EXPECT_EQ(suite.version, 1u);
  std::vector<std::string> ids, protected_read;
  for (const auto& t : suite.tasks) {
    ids.push_back(t.id);
    EXPECT_EQ(t.max_steps, 20u);
    EXPECT_EQ(t.timeout_secs, 600u);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"fix-off-by-one", "implement-function", "add-cli-flag",
                                           "rename-symbol", "write-tests", "json-transform",
                                           "fix-shell-script", "config-edit", "read-and-answer",
                                           "refactor-keep-green"}));
  // Positions count from zero and follow the order compared above: 8 is read-and-answer and 6 is
  // fix-shell-script. Moving a task in the suite means changing these numbers too.
  EXPECT_EQ(suite.tasks[8].protected_paths(),
            (std::vector<std::string>{"check.py", "client.py", "config.py"}));
  EXPECT_EQ(suite.tasks[6].protected_paths(), std::vector<std::string>{"check.sh"});
}

// Each task's check fails on its files and passes on the reference solution.
TEST(CoreSuite, ChecksFailAsGivenAndPassOnTheReferenceSolutions) {
  SKIP_WITHOUT_BWRAP();
  for (const auto& t : evals::core_suite().tasks) {
    // Each task gets a fresh folder, so no file left by one task can affect the check of another.
    support::TempDir dir;
    ASSERT_TRUE(evals::write_workspace(dir.path(), t));
    // A check that already passes on the given files could not tell a solved task from an
    // untouched one.
    auto before = evals::run_check(dir.path(), t.check, 60s);
    EXPECT_FALSE(before.passed) << t.id << ": " << before.output;
    // Solutions are found by task id, so a renamed task needs its folder renamed too; iterating
    // over a missing folder throws and fails the test.
    const fs::path solution = fs::path(CORVANTHIS_CORE_SOLUTIONS) / t.id;
    // Only the top level of the solution folder is visited, and each entry is copied by its bare
    // name. Overwriting is needed because the workspace already holds the unsolved versions, and
    // copy_file fails on an existing target without it.
    for (const auto& entry : fs::directory_iterator(solution))
      fs::copy_file(entry.path(), dir / entry.path().filename().string(),
                    fs::copy_options::overwrite_existing);
    auto after = evals::run_check(dir.path(), t.check, 60s);
    EXPECT_TRUE(after.passed) << t.id << ": " << after.output;
    // The output is compared whole, so a check that passes but prints anything more than OK fails
    // here.
    EXPECT_EQ(after.output, "OK") << t.id;
  }
}

} // namespace
