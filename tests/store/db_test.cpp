/*
 * Runs store::open, the SQLite wrapper and store::Db against databases in temporary folders, then
 * queries what they left behind. Several open tests first plant a file through Connection::open,
 * which is given no table setups, and hand the same path to store::open. Inner scopes carry
 * meaning throughout: leaving one closes a connection, ends a transaction or gives back a borrowed
 * statement, and the checks after it depend on that having happened.
 */
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "shell/tables.h"
#include "store/clock.h"
#include "store/db.h"
#include "support/temp_dir.h"

namespace {

using store::sqlite::Connection;

// The first column of every row, read as text or as an integer.
template <class T> std::vector<T> first_column(Connection& db, const std::string& sql) {
  // A failed prepare is reported here and yields an empty list, since the loop tests stmt before
  // it steps. A failed step ends the loop just as the last row does.
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt) << (stmt ? "" : stmt.error());
  std::vector<T> out;
  while (stmt && stmt->step().value_or(false)) {
    if constexpr (std::is_same_v<T, std::string>)
      out.push_back(stmt->text(0).value());
    else
      out.push_back(stmt->int64(0).value());
  }
  return out;
}
// Plain names for the two instantiations, so that the tests need no template arguments.
auto texts = first_column<std::string>;
auto ints = first_column<std::int64_t>;

std::set<std::string> schema_names(Connection& db, const std::string& type) {
  // The name filter drops what SQLite makes for itself, such as sqlite_sequence for AUTOINCREMENT
  // and the sqlite_autoindex entries behind primary keys, so the sets hold just the declared
  // names.
  auto names = texts(db, "SELECT name FROM sqlite_master WHERE type = '" + type +
                             "' AND name NOT LIKE 'sqlite_%'");
  return {names.begin(), names.end()};
}

std::set<std::string> columns(Connection& db, const std::string& table) {
  auto stmt = db.prepare("SELECT name FROM pragma_table_info(?1)");
  EXPECT_TRUE(stmt);
  EXPECT_TRUE(stmt->bind(1, table));
  std::set<std::string> out;
  while (stmt->step().value_or(false))
    out.insert(stmt->text(0).value());
  return out;
}

TEST(StoreOpen, FirstOpenCreatesFolderFileSchemaAndSettings) {
  support::TempDir tmp;
  // None of these three nested folders exists yet, so open has to create the parents as well.
  auto dir = tmp / "a/b/data";
  auto db = store::open(dir, shell::table_setups());
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE(std::filesystem::exists(dir / "corvanthis.sqlite"));
  EXPECT_EQ(ints(*db, "SELECT version FROM schema_version"), std::vector<std::int64_t>{1});
  EXPECT_EQ(db->query_text("PRAGMA journal_mode").value(), "wal");
  EXPECT_EQ(ints(*db, "PRAGMA synchronous"), std::vector<std::int64_t>{1}); // NORMAL
  EXPECT_EQ(ints(*db, "PRAGMA temp_store"), std::vector<std::int64_t>{2});  // MEMORY

  // Tables and indexes are compared as whole sets, so one that is added without being listed here
  // fails the test just as a lost one does.
  std::set<std::string> tables = {
      "schema_version", "settings",     "chats",        "projects",          "activity",
      "usage",          "agent_runs",   "agent_events", "agent_checkpoints", "eval_runs",
      "agent_arenas",   "ship_records", "threads",      "listed_prices",     "chat_counts",
      "usage_hours",    "chat_appends"};
  EXPECT_EQ(schema_names(*db, "table"), tables);
  std::set<std::string> indexes = {
      "idx_chats_updated", "idx_usage_day",         "idx_usage_ref",
      "idx_usage_summary", "idx_eval_runs_created", "idx_agent_arenas_created",
      "idx_ship_commit",   "idx_ship_run",          "idx_threads_path"};
  EXPECT_EQ(schema_names(*db, "index"), indexes);

  EXPECT_TRUE(columns(*db, "agent_runs").contains("last_seq"));
  EXPECT_TRUE(columns(*db, "ship_records").contains("via"));
  EXPECT_EQ(columns(*db, "usage").size(), 14u);
  EXPECT_EQ(columns(*db, "threads"),
            (std::set<std::string>{"run_id", "repo_root", "subdir", "path", "branch", "base_sha",
                                   "created_at", "removed_at"}));
}

TEST(StoreOpen, SecondOpenKeepsDataAndAddsNoVersion) {
  support::TempDir tmp;
  {
    // The scope closes this connection, so the row has to come back from the file and not from an
    // open handle.
    auto db = store::open(tmp.path(), shell::table_setups());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("INSERT INTO settings VALUES ('k', '1')"));
  }
  auto db = store::open(tmp.path(), shell::table_setups());
  ASSERT_TRUE(db) << db.error();
  // The expected list has one element: a second version row would fail this, not just a different
  // number.
  EXPECT_EQ(ints(*db, "SELECT version FROM schema_version"), std::vector<std::int64_t>{1});
  EXPECT_EQ(texts(*db, "SELECT value FROM settings"), std::vector<std::string>{"1"});
  // A second connection beside the first, as the price refresh opens.
  auto second = store::open(tmp.path(), shell::table_setups());
  ASSERT_TRUE(second) << second.error();
}

TEST(StoreOpen, OlderFilesGainTheirNewColumns) {
  support::TempDir tmp;
  {
    // This file has no schema_version table. Its usage table has 12 columns and lacks cached and
    // price_as_of, the two that bring it to the 14 a new file has. agent_runs lacks last_seq and
    // ship_records lacks via.
    auto db = Connection::open(tmp / "corvanthis.sqlite");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(
        "CREATE TABLE usage (id TEXT PRIMARY KEY, at INTEGER NOT NULL, day TEXT NOT NULL, "
        "source TEXT NOT NULL, provider TEXT NOT NULL, model TEXT NOT NULL, input INTEGER NOT "
        "NULL, output INTEGER NOT NULL, cost REAL, cost_source TEXT NOT NULL, api_equivalent "
        "INTEGER NOT NULL DEFAULT 0, ref TEXT NOT NULL DEFAULT '');"
        "INSERT INTO usage VALUES ('u', 1, '2024-01-01', 's', 'p', 'm', 1, 2, NULL, 'unpriced', "
        "0, '');"
        "CREATE TABLE agent_runs (id TEXT PRIMARY KEY, config TEXT NOT NULL, summary TEXT NOT "
        "NULL, state TEXT NOT NULL, resumed_from TEXT, created_at TEXT NOT NULL, updated_at TEXT "
        "NOT NULL);"
        "CREATE TABLE ship_records (id INTEGER PRIMARY KEY AUTOINCREMENT, run_key TEXT NOT NULL, "
        "root TEXT NOT NULL, branch TEXT NOT NULL, commit_sha TEXT NOT NULL, files TEXT NOT NULL, "
        "message TEXT NOT NULL, pushed_sha TEXT, pr_url TEXT, pr_number INTEGER, pr_draft "
        "INTEGER NOT NULL DEFAULT 0, at TEXT NOT NULL);"
        "INSERT INTO ship_records(run_key, root, branch, commit_sha, files, message, at) VALUES "
        "('r', '/', 'main', 'abc', '[]', 'm', 't');"));
  }
  // The first round adds the columns and the second opens a file that already has them. SQLite
  // refuses to add a column twice, so open must cope with finding them present. The old rows must
  // read the defaults: desktop, 0 and the empty string.
  for (int round = 0; round < 2; ++round) {
    auto db = store::open(tmp.path(), shell::table_setups());
    ASSERT_TRUE(db) << db.error();
    EXPECT_TRUE(columns(*db, "agent_runs").contains("last_seq"));
    EXPECT_EQ(texts(*db, "SELECT via FROM ship_records"), std::vector<std::string>{"desktop"});
    EXPECT_EQ(ints(*db, "SELECT cached FROM usage"), std::vector<std::int64_t>{0});
    EXPECT_EQ(texts(*db, "SELECT price_as_of FROM usage"), std::vector<std::string>{""});
  }
}

TEST(StoreOpen, UnversionedFileWithVersionOneTableFailsAndKeepsNothing) {
  support::TempDir tmp;
  {
    auto db = Connection::open(tmp / "corvanthis.sqlite");
    ASSERT_TRUE(db);
    // A table of this name blocks the version 1 setup, unlike the older usage, agent_runs and
    // ship_records tables above, which open accepts and extends.
    ASSERT_TRUE(db->exec("CREATE TABLE projects (x TEXT);"));
  }
  auto db = store::open(tmp.path(), shell::table_setups());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "table projects already exists");

  // Opened without table setups, so that looking at the file does not run the failing step again.
  auto raw = Connection::open(tmp / "corvanthis.sqlite");
  ASSERT_TRUE(raw);
  // The schema_version table stays but holds no row, and no other table of version 1 is left. The
  // file therefore still counts as unversioned, not as half upgraded.
  EXPECT_EQ(schema_names(*raw, "table"), (std::set<std::string>{"projects", "schema_version"}));
  EXPECT_TRUE(ints(*raw, "SELECT version FROM schema_version").empty());
}

TEST(StoreOpen, FolderThatIsAFileFails) {
  support::TempDir tmp;
  // A regular file stands where the data folder should be, so no folder can be made there. The
  // test asks for some error text without fixing its wording.
  support::write_file(tmp / "file", "x");
  auto db = store::open(tmp / "file", shell::table_setups());
  ASSERT_FALSE(db);
  EXPECT_FALSE(db.error().empty());
}

TEST(Sqlite, BindsEveryKindAndChecksColumnTypes) {
  support::TempDir tmp;
  auto db = Connection::open(tmp / "x.sqlite");
  ASSERT_TRUE(db);
  // Columns declared without a type have no affinity, so SQLite stores each value in the kind it
  // was bound as. A declared type could convert values and blur the type checks below.
  ASSERT_TRUE(db->exec("CREATE TABLE t (a, b, c, d, e)"));
  auto insert = db->prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)");
  ASSERT_TRUE(insert);
  // The leading zero byte shows that the blob's length is carried along, as a zero-terminated read
  // would come back empty.
  const std::byte bytes[] = {std::byte{0}, std::byte{0xff}};
  std::optional<std::string> none;
  // The quote and semicolon arrive as data because the value is bound and never becomes part of
  // the SQL. The empty optional is stored as NULL.
  ASSERT_TRUE(insert->bind_all(std::string("it's; DROP TABLE t"), std::int64_t{-7}, 2.5, none,
                               store::sqlite::Blob{bytes}));
  ASSERT_TRUE(insert->run());

  auto select = db->prepare("SELECT a, b, c, d, e FROM t");
  ASSERT_TRUE(select);
  ASSERT_TRUE(select->step().value());
  EXPECT_EQ(select->text(0).value(), "it's; DROP TABLE t");
  EXPECT_EQ(select->int64(1).value(), -7);
  EXPECT_EQ(select->real(2).value(), 2.5);
  EXPECT_EQ(select->optional_text(3).value(), std::nullopt);
  EXPECT_EQ(select->blob(4).value(), std::vector<std::byte>(std::begin(bytes), std::end(bytes)));
  // SQLite itself would convert on request, giving -7 as text or 0 for a word. The wrapper checks
  // the stored kind first and fails instead. A column that may be NULL needs optional_text.
  EXPECT_FALSE(select->text(1)); // an integer is not text
  EXPECT_FALSE(select->text(3)); // nor is NULL
  EXPECT_FALSE(select->int64(0));
  // A false value means that the rows have run out, which is distinct from a step that failed.
  EXPECT_FALSE(select->step().value());
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  support::TempDir tmp;
  auto db = Connection::open(tmp / "x.sqlite");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (a)"));
  {
    // tx leaves the scope without a commit, so its destructor undoes the insert.
    auto tx = store::sqlite::Transaction::begin(*db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES (1)"));
  }
  EXPECT_TRUE(ints(*db, "SELECT a FROM t").empty());
  {
    // SQLite allows no BEGIN inside an open transaction, so this also proves that the first one
    // has really ended.
    auto tx = store::sqlite::Transaction::begin(*db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(ints(*db, "SELECT a FROM t"), std::vector<std::int64_t>{2});
}

// The writer's commits leave the log to the checkpoint thread: the writer
// itself never checkpoints, yet the log's pages reach the database file. A
// connection without a log keeps SQLite's own checkpoint.
TEST(StoreOpen, TheLogIsCopiedIntoTheFileOffTheWriter) {
  support::TempDir tmp;
  const std::string text(400'000, 'x');
  {
    auto conn = store::open(tmp / "data", shell::table_setups());
    ASSERT_TRUE(conn) << conn.error();
    // Db takes over the connection, so later access goes through its guard and conn is not used
    // again.
    store::Db db(std::move(*conn));
    auto guard = db.lock();
    // Zero switches off SQLite's own checkpoint on this connection. Without that, a commit that
    // takes the log past a set number of pages would do the copying itself.
    EXPECT_EQ(ints(guard.conn(), "PRAGMA wal_autocheckpoint"), std::vector<std::int64_t>{0});
    const auto file = tmp / "data" / std::string(store::kFileName);
    // In WAL mode commits go to the separate log, and this file grows only when a checkpoint
    // copies pages over. Its size therefore shows whether one has run.
    const auto before = std::filesystem::file_size(file);
    // About 200 pages a write, 2,000 in all: past the threshold twice.
    for (int i = 0; i < 10; ++i) {
      auto stmt = guard->prepare("INSERT OR REPLACE INTO settings(key, value) VALUES ('k', ?1)");
      ASSERT_TRUE(stmt && stmt->bind_all(text + std::to_string(i)) && stmt->run());
    }
    // The guard stays locked during the wait, so the checkpoint must get by without it. Polling
    // has to happen inside this scope because closing the last connection also checkpoints and
    // would hide a thread that did nothing. Growth by 400,000 bytes, one whole value, is enough,
    // and the deadline turns a stall into a failure.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::filesystem::file_size(file) < before + text.size() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(std::filesystem::file_size(file), before + text.size());
  }
  auto again = store::open(tmp / "data", shell::table_setups());
  ASSERT_TRUE(again);
  // Each write replaced the same key, so one row remains, holding the text of the last pass, i =
  // 9.
  EXPECT_EQ(texts(*again, "SELECT value FROM settings WHERE key = 'k'"),
            std::vector<std::string>{text + "9"});

  // An in-memory database cannot use WAL, so Db must leave the setting at SQLite's default of 1000
  // pages.
  auto memory = Connection::open(":memory:");
  ASSERT_TRUE(memory);
  store::Db in_memory(std::move(*memory));
  // The temporary guard lives until the end of the full expression, so the query runs under the
  // lock.
  EXPECT_EQ(ints(in_memory.lock().conn(), "PRAGMA wal_autocheckpoint"),
            std::vector<std::int64_t>{1000});
}

TEST(Sqlite, CachedStatementIsReusedAndNestedUseGetsItsOwn) {
  support::TempDir tmp;
  auto db = Connection::open(tmp / "x.sqlite");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (a); INSERT INTO t VALUES (1), (2);"));
  const char* sql = "SELECT a FROM t ORDER BY a";
  // Counts the statements on this connection that are prepared and not yet finalized. Cached ones
  // count even while nobody borrows them.
  auto statements = [&] {
    int n = 0;
    for (auto* s = sqlite3_next_stmt(db->handle(), nullptr); s;
         s = sqlite3_next_stmt(db->handle(), s))
      ++n;
    return n;
  };
  {
    auto outer = db->cached(sql);
    ASSERT_TRUE(outer);
    ASSERT_TRUE(outer->step().value());
    auto inner = db->cached(sql); // still borrowed: a fresh statement
    ASSERT_TRUE(inner);
    ASSERT_TRUE(inner->step().value());
    EXPECT_EQ(inner->int64(0).value(), 1);
    // Stepping inner must not move outer. With one shared statement, the second step would have
    // put both on row 2.
    EXPECT_EQ(outer->int64(0).value(), 1);
    EXPECT_EQ(statements(), 2);
  }
  EXPECT_EQ(statements(), 1); // the fresh one is gone, the cached one stays
  // Returned to the cache reset: the next borrower starts at the first row.
  auto again = db->cached(sql);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->step().value());
  EXPECT_EQ(again->int64(0).value(), 1);
  EXPECT_EQ(statements(), 1);
}

} // namespace
