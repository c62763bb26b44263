/*
 * Wraps SQLite connections, prepared statements and transactions in owning handles that report
 * failures as text. A Connection owns an Impl, which holds the database handle and a map from SQL
 * text to prepared statements. cached() lends a statement from that map together with a pointer to
 * its in-use flag, while prepare() hands over one that the Statement finalises itself. A statement
 * is then bound, stepped, read column by column and reset before it is bound again. Transaction
 * keeps a plain pointer to its Connection, so the Connection must neither move nor die while a
 * transaction is open.
 */
#include "store/sqlite.h"

#include <cassert>
#include <functional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

namespace store::sqlite {

namespace {

// The is_transparent tag, together with std::equal_to<>, lets the cache be searched by string_view
// without building a std::string. This works because the standard gives a string and a view of the
// same characters the same hash.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

// The entry doesn't free its statement; Impl's destructor finalises it. A borrowed Statement
// points at in_use, which tells cached() whether the statement may be lent again.
struct CachedEntry {
  sqlite3_stmt* stmt = nullptr;
  // Heap-held so its address survives rehashing of the map.
  std::unique_ptr<bool> in_use = std::make_unique<bool>(false);
};

std::string_view type_name(int type) {
  switch (type) {
  case SQLITE_INTEGER:
    return "integer";
  case SQLITE_FLOAT:
    return "real";
  case SQLITE_TEXT:
    return "text";
  case SQLITE_BLOB:
    return "blob";
  default:
    return "null";
  }
}

} // namespace

struct Connection::Impl {
  sqlite3* db = nullptr;
  std::unordered_map<std::string, CachedEntry, TextHash, std::equal_to<>> cache;

  // Cached statements are finalised before the connection closes. If statements from prepare() are
  // still alive, sqlite3_close_v2 defers the real close until they are finalised. It also accepts
  // a null handle, which an open that failed early leaves here.
  ~Impl() {
    for (auto& [sql, entry] : cache)
      sqlite3_finalize(entry.stmt);
    sqlite3_close_v2(db);
  }
  std::string message() const { return sqlite3_errmsg(db); }
};

// ---- Statement

Statement::Statement(sqlite3_stmt* stmt, bool* in_use) : stmt_(stmt), in_use_(in_use) {}

// The source is left with null pointers, so its destructor returns at once and the statement is
// given back only once.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), in_use_(std::exchange(other.in_use_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this check a self-move would release the statement and leave the handle empty.
  if (this != &other) {
    this->~Statement();
    stmt_ = std::exchange(other.stmt_, nullptr);
    in_use_ = std::exchange(other.in_use_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (!stmt_) return;
  if (in_use_) {
    // Reset comes before the flag is cleared, so the next borrower finds the statement rewound and
    // without old bindings. It also ends a read that was left half way through its rows.
    reset();
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

// The message belongs to the connection, not to the statement, so it is copied here before another
// call can replace it.
Result<void> Statement::check_bind(int rc) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(std::string(sqlite3_errmsg(sqlite3_db_handle(stmt_))));
}

// SQLITE_TRANSIENT makes SQLite copy the text during the call, so the view may dangle afterwards.
// The length is passed explicitly, so no terminating zero is needed.
Result<void> Statement::bind(int index, std::string_view text) {
  return check_bind(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Result<void> Statement::bind(int index, std::nullptr_t) {
  return check_bind(sqlite3_bind_null(stmt_, index));
}

Result<void> Statement::bind(int index, Blob blob) {
  return check_bind(
      sqlite3_bind_blob64(stmt_, index, blob.bytes.data(), blob.bytes.size(), SQLITE_TRANSIENT));
}

// Nothing is reset when the rows run out, so call reset() before binding new values.
Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Copied before the reset, since later calls on the connection can change the message.
  std::string message = sqlite3_errmsg(sqlite3_db_handle(stmt_));
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(message));
}

// Rows are stepped over and discarded, so a statement that does yield some still runs to its end.
Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

void Statement::reset() {
  // The return code is ignored because sqlite3_reset repeats the failure of the last step, which
  // step() has already reported. It also keeps the bindings, hence the separate clearing call.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

// Describes the value in the current row, not the declared type of the column, so the answer can
// differ from row to row.
ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
  case SQLITE_INTEGER:
    return ColumnType::Integer;
  case SQLITE_FLOAT:
    return ColumnType::Real;
  case SQLITE_TEXT:
    return ColumnType::Text;
  case SQLITE_BLOB:
    return ColumnType::Blob;
  default:
    return ColumnType::Null;
  }
}

// Reading text in column 2, named size, with int64() gives "Invalid column type text at index: 2,
// name: size (expected integer)".
std::string Statement::type_error(int column, std::string_view wanted) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return fmt::format("Invalid column type {} at index: {}, name: {} (expected {})",
                     type_name(sqlite3_column_type(stmt_, column)), column, name ? name : "",
                     wanted);
}

Result<std::string> Statement::text(int column) const {
  auto view = text_view(column);
  if (!view) return std::unexpected(std::move(view.error()));
  return std::string(*view);
}

Result<std::string_view> Statement::text_view(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT)
    return std::unexpected(type_error(column, "text"));
  // The text is fetched before its byte count, so that the count is for the UTF-8 form. Using the
  // count keeps embedded zero bytes.
  auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (!data) return std::string_view();
  return std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

Result<std::int64_t> Statement::int64(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER)
    return std::unexpected(type_error(column, "integer"));
  return sqlite3_column_int64(stmt_, column);
}

Result<double> Statement::real(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER)
    return std::unexpected(type_error(column, "real"));
  return sqlite3_column_double(stmt_, column);
}

Result<std::vector<std::byte>> Statement::blob(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_BLOB)
    return std::unexpected(type_error(column, "blob"));
  // For an empty blob SQLite returns a null pointer and size 0, which makes an empty vector.
  auto* data = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, column));
  auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  return std::vector<std::byte>(data, data + size);
}

// NULL is tested first because text() refuses it. Other types still fail: an integer 5 is an
// error, not an empty optional. The other optional readers follow the same pattern.
Result<std::optional<std::string>> Statement::optional_text(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>();
  auto value = text(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::string>(std::move(*value));
}

Result<std::optional<std::int64_t>> Statement::optional_int64(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::int64_t>();
  auto value = int64(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::int64_t>(*value);
}

Result<std::optional<std::vector<std::byte>>> Statement::optional_blob(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL)
    return std::optional<std::vector<std::byte>>();
  auto value = blob(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::vector<std::byte>>(std::move(*value));
}

// ---- Connection

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because unique_ptr needs the complete Impl to destroy it. A move leaves the Impl
// at its address, so borrowed statements stay valid.
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::open(const std::filesystem::path& file, OpenMode mode) {
  // Turns off SQLite's own mutex for the connection, which relies on callers using it from one
  // thread at a time.
  int flags = SQLITE_OPEN_NOMUTEX;
  switch (mode) {
  case OpenMode::ReadWriteCreate:
    flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    break;
  case OpenMode::ReadWrite:
    flags |= SQLITE_OPEN_READWRITE;
    break;
  case OpenMode::ReadOnly:
    flags |= SQLITE_OPEN_READONLY;
    break;
  }
  auto impl = std::make_unique<Impl>();
  int rc = sqlite3_open_v2(file.c_str(), &impl->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually supplies a handle even when opening fails, and it holds the detailed message.
    // Impl closes that handle on return. Without one, only the general text for the code is
    // available.
    std::string message = impl->db ? impl->message() : sqlite3_errstr(rc);
    return std::unexpected(std::move(message));
  }
  // Codes read through handle() can now be extended ones; their low byte is the primary code.
  sqlite3_extended_result_codes(impl->db, 1);
  return Connection(std::move(impl));
}

// The batch is copied because sqlite3_exec needs a terminating zero. Statements before a failing
// one keep their effect unless a transaction surrounds them.
Result<void> Connection::exec(std::string_view batch) {
  std::string sql(batch);
  char* error = nullptr;
  int rc = sqlite3_exec(impl_->db, sql.c_str(), nullptr, nullptr, &error);
  if (rc == SQLITE_OK) return {};
  std::string message = error ? error : impl_->message();
  sqlite3_free(error);
  return std::unexpected(std::move(message));
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(impl_->db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(impl_->message());
  }
  // Empty text or a lone comment compiles successfully but yields no statement.
  if (!stmt) return std::unexpected(std::string("not an SQL statement"));
  return Statement(stmt, nullptr);
}

// The key is the exact SQL text, so a difference in spacing makes a second entry. Entries stay
// until the connection closes.
Result<Statement> Connection::cached(std::string_view sql) {
  auto it = impl_->cache.find(sql);
  if (it != impl_->cache.end()) {
    // Sharing a borrowed statement would rewind its outer user's rows and overwrite its bindings.
    if (*it->second.in_use) return prepare(sql);
    *it->second.in_use = true;
    return Statement(it->second.stmt, it->second.in_use.get());
  }
  sqlite3_stmt* stmt = nullptr;
  // The persistent flag tells SQLite the statement will be kept long, so it avoids its small pool
  // of lookaside memory.
  int rc = sqlite3_prepare_v3(impl_->db, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(impl_->message());
  }
  if (!stmt) return std::unexpected(std::string("not an SQL statement"));
  auto [entry, inserted] = impl_->cache.emplace(std::string(sql), CachedEntry{.stmt = stmt});
  assert(inserted); // the lookup above found nothing
  *entry->second.in_use = true;
  return Statement(stmt, entry->second.in_use.get());
}

// A zero or negative timeout turns waiting off, so a locked database fails at once.
Result<void> Connection::busy_timeout(std::chrono::milliseconds timeout) {
  if (sqlite3_busy_timeout(impl_->db, static_cast<int>(timeout.count())) != SQLITE_OK)
    return std::unexpected(impl_->message());
  return {};
}

// The first column must hold text: a count(*) gives a type error. The result is copied out before
// the statement is finalised.
Result<std::string> Connection::query_text(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(std::string("Query returned no rows"));
  return stmt->text(0);
}

std::int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(impl_->db);
}
int Connection::changes() const {
  return sqlite3_changes(impl_->db);
}
std::string Connection::error_message() const {
  return impl_->message();
}
sqlite3* Connection::handle() const {
  return impl_->db;
}

// ---- Transaction

Result<Transaction> Transaction::begin(Connection& connection, Kind kind) {
  // BEGIN IMMEDIATE takes the write lock now, so a busy database shows up here and not at the
  // first write. Either form fails inside an open transaction.
  auto begun = connection.exec(kind == Kind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!begun) return std::unexpected(std::move(begun.error()));
  return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
  // A failed COMMIT may leave the transaction open; ROLLBACK is harmless when
  // SQLite has already rolled it back itself.
  if (connection_ && !sqlite3_get_autocommit(connection_->handle()))
    (void)connection_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  // Assert: commit is called once, on a transaction that was begun.
  assert(connection_);
  auto done = connection_->exec("COMMIT");
  // Kept on failure, so the caller can retry the commit or let the destructor roll back.
  if (done) connection_ = nullptr;
  return done;
}

} // namespace store::sqlite
