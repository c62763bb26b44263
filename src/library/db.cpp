/*
 * Opens the SQLite store of collections, sources, docs and chunks, and turns its rows into records
 * and JSON. open must come first, since it switches on foreign keys, creates the tables and adds
 * the newer column that the writers rely on. The queries then share one pattern: take a cached
 * statement, bind, step until no row is left, and read the columns through RowReader, whose status
 * is checked before a record is used. SQLite failures pass through db_err on the way out, so
 * callers get a finished sentence.
 */
#include "library/db.h"

#include <bit>
#include <cstring>
#include <string>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "types/record.h"

namespace library::db {
namespace {

namespace record = types::record;

// These tables pair each JSON key with a member and drive to_json. A member needs an entry here to
// reach the JSON; nullable marks the std::optional ones.
constexpr auto kSourceFields = std::tuple{
    record::required("id", &Source::id),
    record::required("path", &Source::path),
    record::required("is_dir", &Source::is_dir),
};

constexpr auto kCollectionFields = std::tuple{
    record::required("id", &Collection::id),
    record::required("name", &Collection::name),
    record::required("created_at", &Collection::created_at),
    record::required("embed_model", &Collection::embed_model),
    record::required("dim", &Collection::dim),
    record::nullable("indexed_at", &Collection::indexed_at),
    record::required("roots", &Collection::roots),
    record::required("files", &Collection::files),
    record::required("chunks", &Collection::chunks),
    record::required("failed", &Collection::failed),
    record::required("pending", &Collection::pending),
    record::required("skipped", &Collection::skipped),
};

// error and indexed_at are nullable because their columns may hold NULL; the docs columns behind
// the other entries are all NOT NULL or the primary key.
constexpr auto kDocFields = std::tuple{
    record::required("id", &Doc::id),       record::required("collection_id", &Doc::collection_id),
    record::required("path", &Doc::path),   record::required("name", &Doc::name),
    record::required("size", &Doc::size),   record::required("mtime", &Doc::mtime),
    record::required("hash", &Doc::hash),   record::required("status", &Doc::status),
    record::nullable("error", &Doc::error), record::required("chunks", &Doc::chunks),
    record::required("pages", &Doc::pages), record::nullable("indexed_at", &Doc::indexed_at),
};

// The script runs on each open, so every statement must be repeatable. IF NOT EXISTS leaves an
// existing table as it is, so a column added here does not reach older files; it needs its own
// ALTER step, as skipped has. SQLite keeps foreign_keys per connection and off unless built
// otherwise, and the cascades from collections to docs to chunks depend on it.
// chunks.collection_id has no reference of its own, so chunks go only through their doc.
constexpr std::string_view kSchema = R"sql(PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS collections (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_at TEXT NOT NULL,
  embed_model TEXT NOT NULL DEFAULT '',
  dim INTEGER NOT NULL DEFAULT 0,
  indexed_at TEXT,
  skipped TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS sources (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  collection_id TEXT NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  is_dir INTEGER NOT NULL DEFAULT 0,
  UNIQUE(collection_id, path)
);
CREATE TABLE IF NOT EXISTS docs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  collection_id TEXT NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  name TEXT NOT NULL,
  size INTEGER NOT NULL DEFAULT 0,
  mtime INTEGER NOT NULL DEFAULT 0,
  hash TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending',
  error TEXT,
  chunks INTEGER NOT NULL DEFAULT 0,
  pages INTEGER NOT NULL DEFAULT 0,
  indexed_at TEXT,
  UNIQUE(collection_id, path)
);
CREATE TABLE IF NOT EXISTS chunks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  doc_id INTEGER NOT NULL REFERENCES docs(id) ON DELETE CASCADE,
  collection_id TEXT NOT NULL,
  ord INTEGER NOT NULL,
  page INTEGER,
  line INTEGER NOT NULL DEFAULT 1,
  text TEXT NOT NULL,
  vec BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS chunks_doc ON chunks(doc_id, ord);
CREATE INDEX IF NOT EXISTS chunks_col ON chunks(collection_id);
)sql";

// The columns before the skip counts; a folder made before they were kept,
// opened read-only, lists none.
constexpr std::string_view kListCollections =
    "SELECT c.id, c.name, c.created_at, c.embed_model, c.dim, c.indexed_at, "
    "(SELECT COUNT(*) FROM docs d WHERE d.collection_id = c.id AND d.status = 'indexed'), "
    "(SELECT COALESCE(SUM(chunks), 0) FROM docs d WHERE d.collection_id = c.id AND d.status = "
    "'indexed'), "
    "(SELECT COUNT(*) FROM docs d WHERE d.collection_id = c.id AND d.status = 'failed'), "
    "(SELECT COUNT(*) FROM docs d WHERE d.collection_id = c.id AND d.status IN "
    "('pending','indexing')), ";
// One of these two tails completes kListCollections, which ends in a comma. Both put a value in
// column 10, so the reading code is the same with or without the column, and '{}' parses to an
// empty set of counts.
constexpr std::string_view kListSkipped = "c.skipped FROM collections c ORDER BY lower(c.name)";
constexpr std::string_view kListNoSkipped = "'{}' FROM collections c ORDER BY lower(c.name)";

// Wraps SQLite's message of a failed step in the library's sentence.
template <class T> Result<T> wrap(store::sqlite::Result<T> result) {
  // Only the error is rewritten; a good result passes through with its value, so the caller can go
  // on using the statement or connection.
  if (!result) return std::unexpected(db_err(result.error()));
  return result;
}

// For calls whose value is not needed: it evaluates the expression once and leaves the enclosing
// function on failure. That function must return a std::expected with a string error. The do/while
// makes the macro one statement, so it can stand under an if without braces.
#define LIB_TRY(expr)                                                                              \
  do {                                                                                             \
    if (auto _r = (expr); !_r) return std::unexpected(db_err(_r.error()));                         \
  } while (0)

// Clamps instead of wrapping: -3 gives 0, and 5000000000 gives 4294967295, where a plain cast
// would give 705032704.
std::uint32_t count32(std::int64_t value) {
  if (value < 0) return 0;
  return value > 0xffffffffLL ? 0xffffffffu : static_cast<std::uint32_t>(value);
}

// Asks the table's own description, so it only reads and also works on a read-only connection. The
// query yields one row when the column exists and none otherwise, so the result of step is itself
// the answer.
Result<bool> has_skipped_column(Connection& db) {
  auto info =
      wrap(db.cached("SELECT 1 FROM pragma_table_info('collections') WHERE name = 'skipped'"));
  if (!info) return std::unexpected(info.error());
  auto row = info->step();
  if (!row) return std::unexpected(db_err(row.error()));
  return *row;
}

// Folders made before the skip counts were kept get their column.
Result<void> add_skipped_column(Connection& db) {
  auto has = has_skipped_column(db);
  if (!has) return std::unexpected(has.error());
  if (*has) return {};
  // SQLite has no IF NOT EXISTS for ADD COLUMN and rejects a duplicate, hence the check above. A
  // NOT NULL column added to existing rows needs a non-null default, and '{}' gives old rows an
  // empty set of counts.
  LIB_TRY(db.exec("ALTER TABLE collections ADD COLUMN skipped TEXT NOT NULL DEFAULT '{}'"));
  return {};
}

} // namespace

Json to_json(const Source& source) {
  return record::write(source, kSourceFields);
}
Json to_json(const Collection& collection) {
  return record::write(collection, kCollectionFields);
}
Json to_json(const Doc& doc) {
  return record::write(doc, kDocFields);
}

// Callers must pass the bare cause. An error that already went through wrap or RowReader::status
// is returned as it is, or the prefix would appear twice.
std::string db_err(std::string_view cause) {
  return fmt::format("Library database error: {}", cause);
}

// The steps build on each other: the folder must exist before SQLite can create a file in it, and
// the tables must exist before a column is added or a status reset. A failure at any step returns
// the error and no connection.
Result<Connection> open(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("Cannot create the Library folder: {}", ec.message()));
  auto db = wrap(Connection::open(folder / kFileName, store::sqlite::OpenMode::ReadWriteCreate));
  if (!db) return db;
  // Set before the first write, so that the schema and the updates below wait up to five seconds
  // for another connection's lock instead of failing at once.
  LIB_TRY(db->busy_timeout(std::chrono::milliseconds(5000)));
  LIB_TRY(db->exec(kSchema));
  if (auto added = add_skipped_column(*db); !added) return std::unexpected(added.error());
  // An "indexing" row found here is taken as work cut short. Its error text and chunks stay as
  // they were; only the status changes.
  LIB_TRY(db->exec("UPDATE docs SET status = 'pending' WHERE status = 'indexing'"));
  return db;
}

// Ids grow with each insert, so ordering by id lists the roots in the order they were added. An
// unknown collection gives an empty list, not an error.
Result<std::vector<Source>> sources(Connection& db, std::string_view collection_id) {
  auto st =
      wrap(db.cached("SELECT id, path, is_dir FROM sources WHERE collection_id = ?1 ORDER BY id"));
  if (!st) return std::unexpected(st.error());
  LIB_TRY(st->bind(1, collection_id));
  std::vector<Source> out;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(db_err(row.error()));
    if (!*row) break;
    RowReader r(*st);
    Source source{.id = r.int64(0), .path = r.text(1), .is_dir = r.int64(2) != 0};
    // Checked before the row is kept: after a failed read the remaining values are defaults, and a
    // half-read source must not reach the list.
    if (auto ok = r.status(); !ok) return std::unexpected(ok.error());
    out.push_back(std::move(source));
  }
  return out;
}

// Counts are worked out from docs on each call, so they need no upkeep when a status changes. With
// two indexed docs of 10 and 5 chunks and a failed one of 4, files is 2, chunks 15 and failed 1.
// Pending also covers docs being indexed. COALESCE turns the NULL that SUM gives for no rows into
// 0.
Result<std::vector<Collection>> list_collections(Connection& db) {
  std::vector<Collection> out;
  {
    // The tail is chosen per call, because naming a column that does not exist would make the
    // whole query fail to prepare.
    auto has = has_skipped_column(db);
    if (!has) return std::unexpected(has.error());
    const std::string sql =
        std::string(kListCollections).append(*has ? kListSkipped : kListNoSkipped);
    auto st = wrap(db.cached(sql));
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return std::unexpected(db_err(row.error()));
      if (!*row) break;
      RowReader r(*st);
      Collection c{.id = r.text(0),
                   .name = r.text(1),
                   .created_at = r.text(2),
                   .embed_model = r.text(3),
                   .dim = static_cast<std::uint64_t>(std::max<std::int64_t>(0, r.int64(4))),
                   .indexed_at = r.opt_text(5),
                   .roots = {},
                   .files = count32(r.int64(6)),
                   .chunks = count32(r.int64(7)),
                   .failed = count32(r.int64(8)),
                   .pending = count32(r.int64(9))};
      // A damaged count reads as nothing skipped.
      if (auto counts = types::parse_lenient(r.text(10)); counts && counts->is_object())
        (void)record::read_value(*counts, c.skipped);
      // The lenient handling covers only the content of the skip counts. A column that cannot be
      // read, column 10 included, still fails the whole listing.
      if (auto ok = r.status(); !ok) return std::unexpected(ok.error());
      out.push_back(std::move(c));
    }
  }
  // Roots are fetched in a second pass, after the block above has ended the listing statement,
  // with one sources query per collection.
  for (Collection& c : out) {
    auto roots = sources(db, c.id);
    if (!roots) return std::unexpected(roots.error());
    c.roots = std::move(*roots);
  }
  return out;
}

// Filters the full listing, so the record has the same counts and roots as there. The cost grows
// with the number of collections, and a read error in another collection fails this call too.
Result<Collection> get_collection(Connection& db, std::string_view id) {
  auto all = list_collections(db);
  if (!all) return std::unexpected(all.error());
  for (Collection& c : *all)
    if (c.id == id) return std::move(c);
  return std::unexpected(std::string("That collection no longer exists."));
}

// Reads by position, so a change to kDocColumns must be matched here index by index. The statement
// must be standing on a row; this does not step it.
Result<Doc> doc_from(const store::sqlite::Statement& row) {
  RowReader r(row);
  Doc d{.id = r.int64(0),
        .collection_id = r.text(1),
        .path = r.text(2),
        .name = r.text(3),
        .size = static_cast<std::uint64_t>(r.int64(4)),
        .mtime = r.int64(5),
        .hash = r.text(6),
        .status = r.text(7),
        .error = r.opt_text(8),
        .chunks = count32(r.int64(9)),
        .pages = count32(r.int64(10)),
        .indexed_at = r.opt_text(11)};
  if (auto ok = r.status(); !ok) return std::unexpected(ok.error());
  return d;
}

Result<std::vector<Doc>> list_docs(Connection& db, std::string_view collection_id) {
  // Built once and reused, so the text given to cached is the same on each call. Path breaks ties
  // between equal names and is unique within a collection, which keeps the order stable.
  static const std::string sql = fmt::format(
      "SELECT {} FROM docs WHERE collection_id = ?1 ORDER BY lower(name), path", kDocColumns);
  auto st = wrap(db.cached(sql));
  if (!st) return std::unexpected(st.error());
  LIB_TRY(st->bind(1, collection_id));
  std::vector<Doc> out;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(db_err(row.error()));
    if (!*row) break;
    auto doc = doc_from(*st);
    if (!doc) return std::unexpected(doc.error());
    out.push_back(std::move(*doc));
  }
  return out;
}

// Overwrites status and error together, so an old message does not outlive the state it described.
// An id without a row updates nothing and is not reported.
Result<void> set_doc_status(Connection& db, std::int64_t doc_id, std::string_view status,
                            const std::optional<std::string>& error) {
  auto st = wrap(db.cached("UPDATE docs SET status = ?2, error = ?3 WHERE id = ?1"));
  if (!st) return std::unexpected(st.error());
  LIB_TRY(st->bind_all(doc_id, status, error));
  LIB_TRY(st->run());
  return {};
}

// Leaves hash, status and chunks alone, so it fits a file whose size or time has changed but whose
// indexed content still stands.
Result<void> touch_doc(Connection& db, std::int64_t doc_id, std::int64_t size, std::int64_t mtime) {
  auto st = wrap(db.cached("UPDATE docs SET size = ?2, mtime = ?3 WHERE id = ?1"));
  if (!st) return std::unexpected(st.error());
  LIB_TRY(st->bind_all(doc_id, size, mtime));
  LIB_TRY(st->run());
  return {};
}

// Deletes one row and lets the cascades remove its sources, docs and, through the docs, chunks. An
// unknown id deletes nothing and still succeeds.
Result<void> delete_collection(Connection& db, std::string_view id) {
  auto st = wrap(db.cached("DELETE FROM collections WHERE id = ?1"));
  if (!st) return std::unexpected(st.error());
  LIB_TRY(st->bind(1, id));
  LIB_TRY(st->run());
  return {};
}

Result<Json> chunk_context(Connection& db, std::int64_t chunk_id) {
  const std::string gone =
      "That passage is no longer in the index (the collection was re-indexed).";
  std::int64_t doc_id = 0, ord = 0, line = 0;
  std::optional<std::int64_t> page;
  std::string text;
  {
    auto st = db.cached("SELECT doc_id, ord, page, line, text FROM chunks WHERE id = ?1");
    // In this first lookup a missing row and a database error both give the "gone" sentence; the
    // later queries report their own errors.
    if (!st || !st->bind(1, chunk_id)) return std::unexpected(gone);
    auto row = st->step();
    if (!row || !*row) return std::unexpected(gone);
    RowReader r(*st);
    doc_id = r.int64(0);
    ord = r.int64(1);
    page = r.opt_int64(2);
    line = r.int64(3);
    text = r.text(4);
    if (!r.status()) return std::unexpected(gone);
  }
  std::string name, path;
  {
    auto st = wrap(db.cached("SELECT name, path FROM docs WHERE id = ?1"));
    if (!st) return std::unexpected(st.error());
    LIB_TRY(st->bind(1, doc_id));
    auto row = st->step();
    if (!row) return std::unexpected(db_err(row.error()));
    // The foreign key normally rules this out, so a chunk without its doc is reported as a
    // database error, not as a stale passage.
    if (!*row) return std::unexpected(db_err("query returned no rows"));
    RowReader r(*st);
    name = r.text(0);
    path = r.text(1);
    if (auto ok = r.status(); !ok) return std::unexpected(ok.error());
  }
  // Neighbours are found by ord within the same doc: a passage at ord 4 looks up 3 and 5. No row
  // means the passage is at an edge of the doc, which becomes null in the JSON, while a failed
  // query ends the whole call.
  auto neighbour = [&](std::int64_t at) -> Result<std::optional<std::string>> {
    auto st = wrap(db.cached("SELECT text FROM chunks WHERE doc_id = ?1 AND ord = ?2"));
    if (!st) return std::unexpected(st.error());
    LIB_TRY(st->bind_all(doc_id, at));
    auto row = st->step();
    if (!row) return std::unexpected(db_err(row.error()));
    if (!*row) return std::optional<std::string>();
    auto t = st->text(0);
    if (!t) return std::unexpected(db_err(t.error()));
    return std::optional<std::string>(std::move(*t));
  };
  auto before = neighbour(ord - 1);
  if (!before) return std::unexpected(before.error());
  auto after = neighbour(ord + 1);
  if (!after) return std::unexpected(after.error());
  Json out = Json::object();
  out["chunk_id"] = chunk_id;
  out["file"] = name;
  out["path"] = path;
  out["page"] = page ? Json(count32(*page)) : Json(nullptr);
  out["line"] = count32(line);
  out["text"] = text;
  out["before"] = *before ? Json(**before) : Json(nullptr);
  out["after"] = *after ? Json(**after) : Json(nullptr);
  return out;
}

// Builds each value from its highest byte down, so the result does not depend on the host's byte
// order or on the alignment of the input. Bytes 00 00 80 3F become 0x3F800000, which is 1.0. Ten
// bytes give two floats.
std::vector<float> decode_vec(std::span<const std::byte> bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = 0;
    for (int b = 3; b >= 0; --b)
      bits = (bits << 8) | std::to_integer<std::uint32_t>(bytes[i * 4 + b]);
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

} // namespace library::db
