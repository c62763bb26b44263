/*
 * Checks the table of shipped commits: inserting, finding by commit or run, updating after a push
 * or pull request, and writing out as JSON. Each test opens its own database file and must call
 * ensure before it touches records. Ids count up from 1 in a new table, which lets the tests tell
 * rows of the same commit apart.
 */
#include <gtest/gtest.h>

#include "ship/plan.h"
#include "ship/store.h"
#include "support/temp_dir.h"

namespace {

namespace sql = store::sqlite;
using ship::store::Record;

class Records : public ::testing::Test {
protected:
  // The connection opens in the initializer from dir's path, so dir has to stay declared above db.
  Records() : db(*sql::Connection::open(dir / "db.sqlite")) {
    EXPECT_TRUE(ship::store::ensure(db));
  }
  // The "at" text is a marker: insert must replace it with its own time.
  Record record(std::string run_key, std::string sha) {
    return {.run_key = std::move(run_key),
            .root = "/r",
            .branch = "b",
            .commit_sha = std::move(sha),
            .files = {"a.txt"},
            .message = "m",
            .at = "ignored",
            .via = "desktop"};
  }
  support::TempDir dir;
  sql::Connection db;
};

TEST_F(Records, StoreFindAndUpdate) {
  ship::store::insert(db, record("run", "c1"));
  Record phone = record("run", "c1");
  phone.via = "phone";
  ship::store::insert(db, phone);
  ship::store::insert(db, record("other", "c2"));

  // Rows 1 and 2 share root and commit; the later one, from the phone, wins.
  auto newest = ship::store::by_commit(db, "/r", "c1");
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->id, 2);
  EXPECT_EQ(newest->via, "phone");
  EXPECT_TRUE(newest->at.ends_with("+00:00")) << newest->at;
  EXPECT_NE(newest->at, "ignored");
  EXPECT_FALSE(newest->pr_number);
  EXPECT_FALSE(newest->pr_draft);
  // The root is part of the lookup, so the same commit id in another folder finds nothing.
  EXPECT_FALSE(ship::store::by_commit(db, "/other", "c1"));

  // Both updates go by root and commit, not by id, so they reach rows 1 and 2 alike.
  ship::store::set_pushed(db, "/r", "c1");
  ship::store::set_pr(db, "/r", "c1", {.number = 5, .url = "u", .is_draft = true});
  const auto listed = ship::store::for_run(db, "run");
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& r : listed) {
    EXPECT_EQ(r.pushed_sha, "c1");
    EXPECT_EQ(r.pr_url, "u");
    EXPECT_EQ(r.pr_number, 5);
    EXPECT_TRUE(r.pr_draft);
  }
  // A run's records come newest first.
  EXPECT_EQ(listed[0].id, 2);
  EXPECT_TRUE(ship::store::for_run(db, "nope").empty());
  const auto json = ship::store::to_json(ship::store::for_run(db, "other"));
  // Compares only up to the opening quote of "at", because the time differs on each run. Key order
  // counts, as the text is compared.
  EXPECT_TRUE(types::dump(json[0]).starts_with(
      R"({"id":3,"run_key":"other","root":"/r","branch":"b","commit_sha":"c2","files":["a.txt"],)"
      R"("message":"m","pushed_sha":null,"pr_url":null,"pr_number":null,"pr_draft":false,"at":")"));
  EXPECT_TRUE(json[0]["pushed_sha"].is_null());
}

TEST_F(Records, BadFilesTextListsEmpty) {
  // Raw SQL gets an object into the files column, where a list is expected. It also omits via,
  // which falls back to the column's default.
  ASSERT_TRUE(db.exec("INSERT INTO ship_records(run_key, root, branch, commit_sha, files, message, "
                      "at) VALUES ('k', '/r', 'b', 'c', '{\"not\":1}', 'm', 't')"));
  const auto listed = ship::store::for_run(db, "k");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].files.empty());
  EXPECT_EQ(listed[0].message, "m");
  EXPECT_EQ(listed[0].via, "desktop");
}

TEST(RecordsTable, OlderTableGetsVia) {
  support::TempDir dir;
  auto db = *sql::Connection::open(dir / "db.sqlite");
  // This table has no via column, and its row was written before ensure adds one.
  ASSERT_TRUE(db.exec("CREATE TABLE ship_records (id INTEGER PRIMARY KEY AUTOINCREMENT, run_key "
                      "TEXT NOT NULL, root TEXT NOT NULL, branch TEXT NOT NULL, commit_sha TEXT "
                      "NOT NULL, files TEXT NOT NULL, message TEXT NOT NULL, pushed_sha TEXT, "
                      "pr_url TEXT, pr_number INTEGER, pr_draft INTEGER NOT NULL DEFAULT 0, at "
                      "TEXT NOT NULL);"
                      "INSERT INTO ship_records(run_key, root, branch, commit_sha, files, "
                      "message, at) VALUES ('k', '/r', 'b', 'c', '[]', 'm', 't')"));
  ASSERT_TRUE(ship::store::ensure(db));
  // The second call shows that ensure can be repeated; adding an existing column again would be an
  // SQLite error.
  ASSERT_TRUE(ship::store::ensure(db));
  EXPECT_EQ(ship::store::for_run(db, "k").at(0).via, "desktop");
}

TEST(RunKey, RunIdOrFolder) {
  ship::core::Req req;
  req.project_path = "/p";
  EXPECT_EQ(ship::core::run_key(req), "path:/p");
  // An empty id counts as no id, so the key still comes from the folder.
  req.run_id = "";
  EXPECT_EQ(ship::core::run_key(req), "path:/p");
  req.run_id = "arena:x";
  EXPECT_EQ(ship::core::run_key(req), "arena:x");
}

} // namespace
