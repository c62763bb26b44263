/*
 * Keeps ship records in SQLite and reads them back. ensure has to run first, because the other
 * queries name its table and the `via` column it adds. insert writes a row, set_pushed and set_pr
 * later update it by root and commit, and by_commit and for_run select rows that row() turns into
 * records. One column list feeds both lookups, and row() reads by position, so the list and its
 * indexes must change together. Lookups report a failure as missing data, while ensure hands its
 * error to the caller.
 */
#include "ship/store.h"

#include <chrono>
#include <cstdio>
#include <tuple>

#include <fmt/format.h>

#include "ship/plan.h"
#include "store/clock.h"
#include "types/record.h"

namespace ship::store {
namespace sql = ::store::sqlite;
namespace {

// The order fixes the indexes in row(): id is 0, files is 5 and via is 12. The trailing space lets
// a WHERE clause follow directly.
constexpr std::string_view kSelect =
    "SELECT id, run_key, root, branch, commit_sha, files, message, pushed_sha, pr_url, pr_number, "
    "pr_draft, at, via FROM ship_records ";

std::string select(std::string_view where) {
  return fmt::format("{}{}", kSelect, where);
}

namespace record = types::record;
// The JSON keys equal the column names, and the nullable entries are the members held in
// std::optional.
constexpr auto kFields = std::tuple{
    record::required("id", &Record::id),
    record::required("run_key", &Record::run_key),
    record::required("root", &Record::root),
    record::required("branch", &Record::branch),
    record::required("commit_sha", &Record::commit_sha),
    record::required("files", &Record::files),
    record::required("message", &Record::message),
    record::nullable("pushed_sha", &Record::pushed_sha),
    record::nullable("pr_url", &Record::pr_url),
    record::nullable("pr_number", &Record::pr_number),
    record::required("pr_draft", &Record::pr_draft),
    record::required("at", &Record::at),
    record::required("via", &Record::via),
};

} // namespace

std::expected<void, std::string> ensure(sql::Connection& db) {
  // IF NOT EXISTS leaves an existing table as it is, so a column added to this text alone never
  // reaches older databases. Such a column needs its own ALTER, as `via` has. SQLite demands a
  // non-null default for an added NOT NULL column, and that default also fills the old rows.
  auto created = db.exec(R"(CREATE TABLE IF NOT EXISTS ship_records (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_key TEXT NOT NULL,
  root TEXT NOT NULL,
  branch TEXT NOT NULL,
  commit_sha TEXT NOT NULL,
  files TEXT NOT NULL,
  message TEXT NOT NULL,
  pushed_sha TEXT,
  pr_url TEXT,
  pr_number INTEGER,
  pr_draft INTEGER NOT NULL DEFAULT 0,
  at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_ship_commit ON ship_records(root, commit_sha);
CREATE INDEX IF NOT EXISTS idx_ship_run ON ship_records(run_key);)");
  // The ALTER needs the table, so a failed creation ends here with its error.
  if (!created) return created;
  // Fails harmlessly when the column exists already.
  (void)db.exec("ALTER TABLE ship_records ADD COLUMN via TEXT NOT NULL DEFAULT 'desktop'");
  return {};
}

types::Json to_json(const Record& r) {
  return record::write(r, kFields);
}

types::Json to_json(const std::vector<Record>& records) {
  return record::write_value(records);
}

// The id and `at` of the given record are not written: SQLite assigns the id and the clock
// supplies the time. The caller's record is left without either value.
void insert(sql::Connection& db, const Record& r) {
  // The list is stored as JSON text in one column, which row() parses back.
  types::Json files = types::Json::array();
  for (const auto& file : r.files)
    files.push_back(file);
  // The lambda folds prepare, bind and run failures into one result, so a single report covers
  // them all.
  auto run = [&]() -> sql::Result<void> {
    auto stmt = db.cached(
        "INSERT INTO ship_records(run_key, root, branch, commit_sha, files, message, pushed_sha, "
        "pr_url, pr_number, pr_draft, at, via) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    // The arguments follow ?1 to ?12, so their order must match the column list in the statement.
    // The draft flag is bound as 0 or 1.
    if (auto bound =
            stmt->bind_all(r.run_key, r.root, r.branch, r.commit_sha, types::dump(files), r.message,
                           r.pushed_sha, r.pr_url, r.pr_number, std::int64_t{r.pr_draft ? 1 : 0},
                           ::store::rfc3339_offset(std::chrono::system_clock::now()), r.via);
        !bound)
      return bound;
    return stmt->run();
  }();
  if (!run)
    std::fprintf(stderr, "[corvanthis] saving a ship record failed: %s\n", run.error().c_str());
}

// The statement must already stand on a row. A column that cannot be read fails the whole record,
// whereas unusable files text merely leaves the list empty.
std::expected<Record, std::string> row(const sql::Statement& stmt) {
  Record r;
  auto files = stmt.text(5);
  if (!files) return std::unexpected(std::move(files.error()));
  auto id = stmt.int64(0);
  if (!id) return std::unexpected(std::move(id.error()));
  r.id = *id;
  for (auto [column, out] : {std::pair{1, &r.run_key}, std::pair{2, &r.root},
                             std::pair{3, &r.branch}, std::pair{4, &r.commit_sha}}) {
    auto text = stmt.text(column);
    if (!text) return std::unexpected(std::move(text.error()));
    *out = std::move(*text);
  }
  // One entry that is not a string discards the whole list: ["a", 3, "b"] gives no files rather
  // than just "a".
  if (auto parsed = types::parse_or_discarded(*files); parsed.is_array()) {
    for (const auto& item : parsed) {
      if (!item.is_string()) {
        r.files.clear();
        break;
      }
      r.files.push_back(item.get<std::string>());
    }
  }
  auto message = stmt.text(6);
  auto pushed = stmt.optional_text(7);
  auto url = stmt.optional_text(8);
  auto number = stmt.optional_int64(9);
  auto draft = stmt.int64(10);
  auto at = stmt.text(11);
  auto via = stmt.text(12);
  if (!message) return std::unexpected(std::move(message.error()));
  if (!pushed) return std::unexpected(std::move(pushed.error()));
  if (!url) return std::unexpected(std::move(url.error()));
  if (!number) return std::unexpected(std::move(number.error()));
  if (!draft) return std::unexpected(std::move(draft.error()));
  if (!at) return std::unexpected(std::move(at.error()));
  if (!via) return std::unexpected(std::move(via.error()));
  r.message = std::move(*message);
  r.pushed_sha = std::move(*pushed);
  r.pr_url = std::move(*url);
  r.pr_number = *number;
  r.pr_draft = *draft != 0;
  r.at = std::move(*at);
  r.via = std::move(*via);
  return r;
}

std::optional<Record> by_commit(sql::Connection& db, std::string_view root,
                                std::string_view commit_sha) {
  // Nothing makes root and commit unique, so several rows may match. AUTOINCREMENT ids grow, which
  // makes the highest id the newest row.
  auto stmt = db.cached(select("WHERE root = ?1 AND commit_sha = ?2 ORDER BY id DESC LIMIT 1"));
  if (!stmt || !stmt->bind_all(root, commit_sha)) return std::nullopt;
  auto stepped = stmt->step();
  // A step can fail, or succeed without finding a row; both mean no record.
  if (!stepped || !*stepped) return std::nullopt;
  auto record = row(*stmt);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// Marks each row of this root and commit, not just the newest.
void set_pushed(sql::Connection& db, std::string_view root, std::string_view commit_sha) {
  auto stmt =
      db.cached("UPDATE ship_records SET pushed_sha = ?3 WHERE root = ?1 AND commit_sha = ?2");
  // The commit is bound twice: as ?2 it selects the rows and as ?3 it becomes their pushed_sha.
  if (stmt && stmt->bind_all(root, commit_sha, commit_sha)) (void)stmt->run();
}

// Replaces the address, number and draft flag together on each matching row, so a repeated call
// leaves the latest state.
void set_pr(sql::Connection& db, std::string_view root, std::string_view commit_sha,
            const core::Pr& pr) {
  auto stmt = db.cached("UPDATE ship_records SET pr_url = ?3, pr_number = ?4, pr_draft = ?5 WHERE "
                        "root = ?1 AND commit_sha = ?2");
  if (stmt && stmt->bind_all(root, commit_sha, pr.url, static_cast<std::int64_t>(pr.number),
                             std::int64_t{pr.is_draft ? 1 : 0}))
    (void)stmt->run();
}

std::vector<Record> for_run(sql::Connection& db, std::string_view run_key) {
  std::vector<Record> out;
  auto stmt = db.cached(select("WHERE run_key = ?1 ORDER BY id DESC"));
  if (!stmt || !stmt->bind_all(run_key)) return out;
  for (;;) {
    auto stepped = stmt->step();
    // A failed step ends the loop just as the last row does, and the records read so far are
    // returned.
    if (!stepped || !*stepped) break;
    if (auto record = row(*stmt)) out.push_back(std::move(*record));
  }
  return out;
}

} // namespace ship::store

namespace ship::core {

// Requests without a run id share one key per project path: "/work/app" gives "path:/work/app".
std::string run_key(const Req& req) {
  if (req.run_id && !req.run_id->empty()) return *req.run_id;
  return fmt::format("path:{}", req.project_path);
}

} // namespace ship::core
