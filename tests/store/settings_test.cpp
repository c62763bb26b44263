/*
 * Covers settings, the activity log and what survives a killed writer. The fixture opens a new
 * store in its own temporary folder for each test and adds helpers that reach the tables by plain
 * SQL, so a test can plant rows the store's functions would not write, or see the stored text
 * before it is parsed. The crash test stands apart: it spawns a writer process, kills it midway
 * and opens the same folder afterwards.
 */
#include <csignal>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shell/tables.h"
#include "store/commands.h"
#include "store/settings.h"
#include "support/temp_dir.h"

// POSIX leaves this declaration to the program. It hands the child the test's own environment.
extern char** environ;

namespace {

using store::Json;

class Store : public ::testing::Test {
protected:
  void SetUp() override {
    auto conn = store::open(tmp.path(), shell::table_setups());
    // A fatal failure in SetUp makes the test framework skip the test body, so db is never null
    // there.
    ASSERT_TRUE(conn) << conn.error();
    db = std::make_unique<store::Db>(std::move(*conn));
  }
  // Reads the column as stored, with no JSON parsing. The key must exist, as text is read from the
  // row just stepped to. EXPECT is used because ASSERT works only in functions that return void.
  std::string raw_value(const std::string& key) {
    auto conn = db->lock();
    auto stmt = conn->prepare("SELECT value FROM settings WHERE key = ?1");
    EXPECT_TRUE(stmt->bind(1, key));
    EXPECT_TRUE(stmt->step().value());
    return stmt->text(0).value();
  }
  void exec(const std::string& sql) {
    auto conn = db->lock();
    // A failure here returns from this helper only, and the calling test goes on.
    ASSERT_TRUE(conn->exec(sql));
  }
  std::int64_t count(const std::string& sql) {
    auto conn = db->lock();
    auto stmt = conn->prepare(sql);
    EXPECT_TRUE(stmt->step().value());
    return stmt->int64(0).value();
  }

  // Declared before db and so destroyed after it: the connection is closed before the folder
  // object goes.
  support::TempDir tmp;
  std::unique_ptr<store::Db> db;
};

TEST_F(Store, SettingsStoreSortedCompactTextAndReadItBack) {
  // Keys are out of order at both levels. Sorting must reach objects inside arrays, while the
  // array keeps its own order.
  Json value = Json::parse(R"({"b":1,"a":{"d":[1,{"z":0,"y":null}],"c":"x y"}})");
  ASSERT_EQ(store::set_setting(*db, "prefs", value).value(), Json());
  EXPECT_EQ(raw_value("prefs"), R"({"a":{"c":"x y","d":[1,{"y":null,"z":0}]},"b":1})");
  Json read = store::get_setting(*db, "prefs").value();
  EXPECT_EQ(read.dump(), R"({"a":{"c":"x y","d":[1,{"y":null,"z":0}]},"b":1})");

  ASSERT_TRUE(store::set_setting(*db, "prefs", Json(2)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings"), 1);
  EXPECT_EQ(store::setting(*db, "prefs"), Json(2));
}

TEST_F(Store, SettingReadsAbsentNotJsonAndNull) {
  // Planted by SQL because set_setting writes only valid JSON. The second value starts with a
  // complete number, so a parser that stops after the first value would wrongly accept it.
  exec("INSERT INTO settings VALUES ('broken', '{not json'), ('trailing', '1 2')");
  ASSERT_TRUE(store::set_setting_value(*db, "nothing", Json()));
  EXPECT_EQ(raw_value("nothing"), "null");

  EXPECT_EQ(store::setting(*db, "never"), std::nullopt);
  EXPECT_EQ(store::setting(*db, "broken"), std::nullopt);
  EXPECT_EQ(store::setting(*db, "trailing"), std::nullopt);
  // setting tells a stored null from an absent key, while get_setting answers null for both and
  // for broken text too.
  EXPECT_EQ(store::setting(*db, "nothing"), std::optional<Json>(Json()));
  for (const char* key : {"never", "broken", "nothing"})
    EXPECT_EQ(store::get_setting(*db, key).value(), Json()) << key;
}

TEST_F(Store, HotPathsReuseTheirStatements) {
  // The lock is released when the lambda returns, before the next store call needs the connection.
  auto statements = [&] {
    auto conn = db->lock();
    int n = 0;
    for (auto* s = sqlite3_next_stmt(conn->handle(), nullptr); s;
         s = sqlite3_next_stmt(conn->handle(), s))
      ++n;
    return n;
  };
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(store::set_setting_value(*db, "k", Json(round)));
    EXPECT_EQ(store::setting(*db, "k"), Json(round));
    store::log(*db, "info", "test", "line");
    EXPECT_EQ(statements(), 3); // the write, the read and the append, each prepared once
  }
}

TEST_F(Store, SettingWriteFailuresAreDatabaseErrors) {
  // A lone 0xff byte is not valid UTF-8. The failure must come back as an error value with the
  // same prefix as one from SQLite.
  auto bad = store::set_setting(*db, "k", Json("\xff"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Database error: ")) << bad.error();

  exec("DROP TABLE settings");
  auto gone = store::set_setting(*db, "k", Json(1));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Database error: no such table: settings");
  // A read that fails looks like an absent setting, so callers of setting cannot tell the two
  // apart.
  EXPECT_EQ(store::setting(*db, "k"), std::nullopt);
}

TEST_F(Store, LogKeepsTheNewest5000Rows) {
  for (int i = 1; i <= 6000; ++i)
    ASSERT_TRUE(store::log_activity(*db, "info", "test", fmt::format("line {}", i)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity"), 5000);
  // Rows 1 to 1000 are gone: 6000 - 5000 + 1 = 1001.
  EXPECT_EQ(count("SELECT MIN(id) FROM activity"), 1001);
  EXPECT_EQ(count("SELECT MAX(id) FROM activity"), 6000);

  // A limit of 0 is raised to 1, and 5000 below is cut to 1000. The newest rows are chosen but
  // listed oldest first, so the larger list runs from 6000 - 1000 + 1 = 5001 up to 6000.
  Json newest = store::list_activity(*db, 0).value();
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0]["id"], 6000);
  EXPECT_EQ(newest[0]["text"], "line 6000");

  Json many = store::list_activity(*db, 5000).value();
  ASSERT_EQ(many.size(), 1000u);
  EXPECT_EQ(many.front()["id"], 5001);
  EXPECT_EQ(many.back()["id"], 6000);
  for (std::size_t i = 1; i < many.size(); ++i)
    ASSERT_LT(many[i - 1]["id"].get<std::int64_t>(), many[i]["id"].get<std::int64_t>());
}

TEST_F(Store, ActivityEntriesKeepTheirWordsAndTime) {
  // The level is stored as given and not checked against a list of known words.
  ASSERT_EQ(store::log_activity(*db, "shout", "setup", "any text").value(), Json());
  Json list = store::list_activity(*db, 10).value();
  ASSERT_EQ(list.size(), 1u);
  const Json& entry = list[0];
  std::vector<std::string> keys;
  for (auto it = entry.begin(); it != entry.end(); ++it)
    keys.push_back(it.key());
  // The order matters here: entries keep this sequence of keys, not the alphabetical one used for
  // stored settings.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "at", "level", "source", "text"}));
  EXPECT_EQ(entry["level"], "shout");
  EXPECT_EQ(entry["source"], "setup");
  std::string at = entry["at"];
  ASSERT_EQ(at.size(), 24u) << at; // 2024-01-02T03:04:05.678Z
  EXPECT_EQ(at[10], 'T');
  EXPECT_EQ(at[19], '.');
  EXPECT_EQ(at.back(), 'Z');
}

TEST_F(Store, ActivityFailures) {
  // A blob keeps its kind even in a TEXT column, so reading it as text fails. One such row fails
  // the whole list instead of being left out.
  exec("INSERT INTO activity(at, level, source, text) VALUES ('t', 'info', 's', X'00')");
  auto listed = store::list_activity(*db, 5);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().starts_with("Database error: ")) << listed.error();

  exec("DROP TABLE activity");
  store::log(*db, "info", "s", "dropped"); // returns normally
  auto logged = store::log_activity(*db, "info", "s", "t");
  ASSERT_FALSE(logged);
  EXPECT_EQ(logged.error(), "Database error: no such table: activity");
}

TEST(StoreCrash, KilledWriterLeavesAPrefixOfItsWrites) {
  support::TempDir tmp;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe's write end, and its copy of the read end is
  // closed.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // argv needs writable characters, so the path is kept in a named string that outlives the spawn
  // call.
  std::string dir = tmp.path().string();
  char* argv[] = {const_cast<char*>(STORE_WRITE_CHILD), dir.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, STORE_WRITE_CHILD, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write end. Otherwise read would never report end of file if the
  // child died early, and the loop below would hang.
  close(out[1]);

  // Kill it after 300 acknowledged writes.
  std::size_t acknowledged = 0;
  char buffer[64];
  while (acknowledged < 300) {
    ssize_t n = read(out[0], buffer, sizeof buffer);
    ASSERT_GT(n, 0) << "child ended early";
    // Each byte counts as one acknowledged write. A read may bring up to 64, so the total can pass
    // 300.
    acknowledged += static_cast<std::size_t>(n);
  }
  // SIGKILL cannot be caught, so the child gets no chance to commit, close or tidy up.
  kill(pid, SIGKILL);
  int status = 0;
  // Waiting makes sure that the process and its file locks are gone before the store is opened
  // again.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(out[0]);

  auto conn = store::open(tmp.path(), shell::table_setups());
  ASSERT_TRUE(conn) << conn.error();
  auto check = conn->query_text("PRAGMA integrity_check");
  EXPECT_EQ(check.value(), "ok");
  auto stmt = conn->prepare("SELECT key, value FROM settings ORDER BY key");
  ASSERT_TRUE(stmt);
  int n = 0;
  while (stmt->step().value()) {
    // Zero padding makes text order match number order, so row n must be key n and a gap shows at
    // once. The doubled braces are format escapes: n = 7 gives {"n":7}.
    EXPECT_EQ(stmt->text(0).value(), fmt::format("key-{:04}", n));
    EXPECT_EQ(stmt->text(1).value(), fmt::format(R"({{"n":{}}})", n));
    ++n;
  }
  // Fewer than 300 rows would mean that an acknowledged write was lost. More are fine, as the
  // child kept writing until the signal arrived.
  EXPECT_GE(n, 300);
  EXPECT_LE(n, 1000);
}

} // namespace
