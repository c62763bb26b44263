// The run history: the newest 30 run records in the main database's table
// `flow_runs`, which each operation creates when missing.
#include "flows/files.h"

namespace flows::files {
namespace {

// The id and start time are stored beside the serialised record so that rows can be replaced,
// sorted and trimmed without parsing it. Sorting is by text, so start times need a format whose
// text order is also time order.
constexpr std::string_view kCreate = "CREATE TABLE IF NOT EXISTS flow_runs (id TEXT PRIMARY KEY, "
                                     "started_at TEXT NOT NULL, record TEXT NOT NULL);";
constexpr std::int64_t kKept = 30;

} // namespace

std::expected<void, std::string> history_add(store::sqlite::Connection& db,
                                             const model::RunRecord& record) {
  if (auto made = db.exec(kCreate); !made) return made;
  const std::string text = types::write(record);
  // Storing a record whose id is already present replaces the old row instead of failing on the
  // primary key.
  auto insert =
      db.cached("INSERT OR REPLACE INTO flow_runs (id, started_at, record) VALUES (?1, ?2, ?3)");
  if (!insert) return std::unexpected(std::move(insert.error()));
  if (auto bound = insert->bind_all(record.id, record.started_at, text); !bound) return bound;
  if (auto done = insert->run(); !done) return done;
  // Ranks by start time, not by insertion: with 31 rows the one that started earliest goes, even
  // if it is the row just added.
  auto trim = db.cached("DELETE FROM flow_runs WHERE id NOT IN (SELECT id FROM flow_runs ORDER BY "
                        "started_at DESC LIMIT ?1)");
  if (!trim) return std::unexpected(std::move(trim.error()));
  if (auto bound = trim->bind(1, kKept); !bound) return bound;
  return trim->run();
}

std::expected<std::vector<model::RunRecord>, std::string>
history_list(store::sqlite::Connection& db, std::uint32_t limit) {
  if (auto made = db.exec(kCreate); !made) return std::unexpected(std::move(made.error()));
  auto select = db.cached("SELECT record FROM flow_runs ORDER BY started_at DESC LIMIT ?1");
  if (!select) return std::unexpected(std::move(select.error()));
  if (auto bound = select->bind(1, std::int64_t{limit}); !bound)
    return std::unexpected(std::move(bound.error()));
  std::vector<model::RunRecord> records;
  while (true) {
    auto row = select->step();
    // The end of the rows and a failed step both finish the loop, and the records gathered so far
    // are returned.
    if (!row || !*row) break;
    auto text = select->text(0);
    if (!text) continue;
    if (auto record = types::read_text<model::RunRecord>(*text))
      records.push_back(std::move(*record));
  }
  return records;
}

std::expected<void, std::string> history_clear(store::sqlite::Connection& db) {
  // Makes clearing work on a database that has no history yet, where the DELETE would fail for
  // want of a table.
  if (auto made = db.exec(kCreate); !made) return made;
  return db.exec("DELETE FROM flow_runs");
}

} // namespace flows::files
