// A real main database in a temporary folder, with helpers that build run
// records and read rows back.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "runs/store.h"
#include "shell/tables.h"
#include "store/db.h"
#include "support/temp_dir.h"

namespace runs::test {

// The defaults describe a finished run that has done nothing yet. Project path, model and
// objective match those of `config()`, so a test that needs another project has to change them
// itself.
inline types::AgentSessionSummary summary(std::string id, std::string started_at,
                                          std::string state = "done") {
  return {.id = std::move(id),
          .objective = "fix it",
          .model = "m",
          .project_path = "/p",
          .access = types::Access::Ask,
          .state = std::move(state),
          .steps = 0,
          .tool_calls = 0,
          .started_at = std::move(started_at),
          .last_action = std::nullopt,
          .harness = types::Harness::Vessric,
          .resumed_from = std::nullopt,
          .resumed_into = std::nullopt,
          .stage = "planned"};
}

inline types::AgentConfig config() {
  return {.project_path = "/p", .model = "m", .objective = "fix it"};
}

// The test framework builds a new object for each test, so every test starts with an empty
// database in its own folder.
class StoreTest : public ::testing::Test {
protected:
  StoreTest() {
    auto opened = store::open(dir.path(), shell::table_setups());
    // A constructor cannot use ASSERT, so a failed open is thrown and the test body never runs
    // against an empty `db`.
    if (!opened) throw std::runtime_error(opened.error());
    db.emplace(std::move(*opened));
  }
  store::sqlite::Connection& conn() { return *db; }

  // A failure ends only this helper; the test records it and goes on.
  void ok(Op op) {
    auto done = apply(conn(), std::move(op));
    ASSERT_TRUE(done) << done.error();
  }
  void create(std::string id, std::string started_at, std::string state = "done") {
    ok(Op::Create{.config = config(),
                  .summary = summary(std::move(id), std::move(started_at), std::move(state))});
  }
  void exec(const std::string& sql) {
    auto done = conn().exec(sql);
    ASSERT_TRUE(done) << done.error();
  }
  // Reads the first column of the first row, so the query must give at least one row, as COUNT and
  // MAX do.
  long long count(const std::string& sql) {
    auto stmt = conn().prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error();
    EXPECT_TRUE(*stmt->step());
    return *stmt->int64(0);
  }
  // Gives nullopt when no row matches.
  std::optional<std::string> text(const std::string& sql) {
    auto stmt = conn().prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error();
    if (!*stmt->step()) return std::nullopt;
    return *stmt->optional_text(0);
  }

  // Declared before `db` so that the connection is closed before its folder is removed.
  support::TempDir dir{"corvanthis-runs"};
  std::optional<store::sqlite::Connection> db;
};

} // namespace runs::test
