// Ship's records in the main database: one row per commit Ship made, with
// what was pushed and the pull request opened for it. Every function takes
// the connection from a caller that holds the database lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"
#include "types/json.h"

namespace ship::core {
struct Pr;
struct Req;
} // namespace ship::core

namespace ship::store {

// Creates `ship_records` and its indexes when missing, then adds `via` to
// older tables (that addition's outcome is ignored). Safe on every open.
std::expected<void, std::string> ensure(::store::sqlite::Connection& db);

// One row, in column order.
struct Record {
  std::int64_t id = 0;
  std::string run_key;
  std::string root;
  std::string branch;
  std::string commit_sha;
  std::vector<std::string> files;
  std::string message;
  std::optional<std::string> pushed_sha;
  std::optional<std::string> pr_url;
  std::optional<std::int64_t> pr_number;
  bool pr_draft = false;
  std::string at;
  std::string via;
  bool operator==(const Record&) const = default;
};
types::Json to_json(const Record& record);
types::Json to_json(const std::vector<Record>& records);

// Stores a new row (a fresh id, the time now); a failure goes to standard
// error only.
void insert(::store::sqlite::Connection& db, const Record& record);
// The newest record of that root and commit; every failure reads as none.
std::optional<Record> by_commit(::store::sqlite::Connection& db, std::string_view root,
                                std::string_view commit_sha);
// Failures are ignored.
void set_pushed(::store::sqlite::Connection& db, std::string_view root,
                std::string_view commit_sha);
void set_pr(::store::sqlite::Connection& db, std::string_view root, std::string_view commit_sha,
            const core::Pr& pr);
// Newest first; unreadable rows are skipped.
std::vector<Record> for_run(::store::sqlite::Connection& db, std::string_view run_key);
// Reads a row selected with the full column list.
std::expected<Record, std::string> row(const ::store::sqlite::Statement& stmt);

} // namespace ship::store

namespace ship::core {
// The run id when present and not empty, else "path:{project_path}".
std::string run_key(const Req& req);
} // namespace ship::core
