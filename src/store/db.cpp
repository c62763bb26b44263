#include "store/db.h"

#include <chrono>
#include <system_error>
#include <thread>

#include <sqlite3.h>

namespace store {

namespace {

using Step = std::expected<void, std::string>;

constexpr std::chrono::milliseconds kBusyTimeout{5000};

// Schema version 1: plain CREATE statements, so a file that holds one of these
// objects without a recorded version fails to open instead of being mixed up.
constexpr std::string_view kVersion1 =
    "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE chats (id TEXT PRIMARY KEY, title TEXT NOT NULL, model TEXT NOT NULL, "
    "messages TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
    "CREATE INDEX idx_chats_updated ON chats(updated_at DESC);"
    "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, path TEXT NOT NULL UNIQUE, "
    "added_at TEXT NOT NULL);"
    "CREATE TABLE activity (id INTEGER PRIMARY KEY AUTOINCREMENT, at TEXT NOT NULL, "
    "level TEXT NOT NULL, source TEXT NOT NULL, text TEXT NOT NULL);";

std::expected<std::int64_t, std::string> recorded_version(sqlite::Connection& db) {
  auto read = db.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_version");
  if (!read) return std::unexpected(std::move(read.error()));
  auto row = read->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row ? read->int64(0) : std::int64_t{0};
}

// Switching a file to write-ahead journaling needs it alone for a moment; while
// another process opens the same new file SQLite answers busy at once, without
// waiting, so the switch is tried again for as long as the busy time-out.
Step write_ahead(sqlite::Connection& db) {
  const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
  for (;;) {
    auto mode = db.query_text("PRAGMA journal_mode=WAL");
    if (mode) return {};
    if ((sqlite3_errcode(db.handle()) & 0xff) != SQLITE_BUSY ||
        std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(std::move(mode.error()));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Step migrate(sqlite::Connection& db) {
  auto created = db.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);");
  if (!created) return created;
  auto version = recorded_version(db);
  if (!version) return std::unexpected(std::move(version.error()));
  if (*version >= 1) return {};

  // Another process may be opening the same new file: the version is read
  // again under the write lock, so exactly one of them creates the tables.
  auto tx = sqlite::Transaction::begin(db, sqlite::Transaction::Kind::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  version = recorded_version(db);
  if (!version) return std::unexpected(std::move(version.error()));
  if (*version >= 1) return tx->commit();
  if (auto batch = db.exec(kVersion1); !batch) return batch;
  auto insert = db.prepare("INSERT INTO schema_version(version) VALUES (?1)");
  if (!insert) return std::unexpected(std::move(insert.error()));
  if (auto bound = insert->bind(1, std::int64_t{1}); !bound) return bound;
  if (auto ran = insert->run(); !ran) return ran;
  return tx->commit();
}

// The chat list's message counts, kept by triggers as chats are written so a
// listing reads no message text. Separate statements from schema version 1:
// an older file gains them at its next open, and older builds that write
// chats keep the counts true through the triggers. Rows missing a count (a
// file written before the triggers existed) are counted once here. An append
// sets the count itself: it names its chat in `chat_appends` for the length of
// its transaction, and the update trigger then skips the recount.
constexpr std::string_view kChatCounts =
    "CREATE TABLE IF NOT EXISTS chat_counts (id TEXT PRIMARY KEY, message_count INTEGER NOT "
    "NULL);"
    "CREATE TABLE IF NOT EXISTS chat_appends (id TEXT PRIMARY KEY);"
    "DROP TRIGGER IF EXISTS chat_counts_update;"
    "CREATE TRIGGER IF NOT EXISTS chat_counts_insert AFTER INSERT ON chats BEGIN "
    "INSERT OR REPLACE INTO chat_counts(id, message_count) VALUES (NEW.id, CASE WHEN "
    "json_valid(NEW.messages) THEN json_array_length(NEW.messages) ELSE 0 END); END;"
    "CREATE TRIGGER chat_counts_update AFTER UPDATE OF id, messages ON chats "
    "WHEN NOT EXISTS (SELECT 1 FROM chat_appends WHERE id = NEW.id AND id = OLD.id) "
    "BEGIN DELETE FROM chat_counts WHERE id = OLD.id; "
    "INSERT OR REPLACE INTO chat_counts(id, message_count) VALUES (NEW.id, CASE WHEN "
    "json_valid(NEW.messages) THEN json_array_length(NEW.messages) ELSE 0 END); END;"
    "CREATE TRIGGER IF NOT EXISTS chat_counts_delete AFTER DELETE ON chats BEGIN "
    "DELETE FROM chat_counts WHERE id = OLD.id; END;"
    "INSERT INTO chat_counts(id, message_count) SELECT id, CASE WHEN json_valid(messages) THEN "
    "json_array_length(messages) ELSE 0 END FROM chats WHERE id NOT IN (SELECT id FROM "
    "chat_counts);";

Step chat_counts(sqlite::Connection& db) {
  auto present = has_schema(db, {"chat_counts", "chat_counts_insert", "chat_counts_update",
                                 "chat_counts_delete", "chat_appends"});
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present) return {};
  auto tx = sqlite::Transaction::begin(db, sqlite::Transaction::Kind::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto batch = db.exec(kChatCounts); !batch) return batch;
  return tx->commit();
}

} // namespace

Checkpointer::Checkpointer(sqlite::Connection& writer) : writer_(writer) {
  const char* file = sqlite3_db_filename(writer.handle(), "main");
  auto mode = writer.query_text("PRAGMA journal_mode");
  if (!file || !*file || !mode || *mode != "wal") return;
  auto own = sqlite::Connection::open(file, sqlite::OpenMode::ReadWrite);
  // Reading the mode opens the log for the connection, which checkpoints only then.
  if (!own || !own->busy_timeout(kBusyTimeout) || own->query_text("PRAGMA journal_mode") != "wal")
    return;
  own_ = std::move(*own);
  thread_ = std::thread([this] { run(); });
  // In place of SQLite's own hook, which checkpoints within the commit.
  sqlite3_wal_hook(writer.handle(), &Checkpointer::committed, this);
}

Checkpointer::~Checkpointer() {
  if (!thread_.joinable()) return;
  sqlite3_wal_autocheckpoint(writer_.handle(), kFrames);
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

int Checkpointer::committed(void* self, sqlite3*, const char*, int frames) {
  if (frames >= kFrames) {
    auto* checkpointer = static_cast<Checkpointer*>(self);
    {
      std::lock_guard lock(checkpointer->mutex_);
      checkpointer->due_ = true;
    }
    checkpointer->wake_.notify_one();
  }
  return SQLITE_OK;
}

void Checkpointer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return due_ || stop_; });
    if (stop_) return;
    due_ = false;
    lock.unlock();
    // Passive: it copies what no reader still needs and never blocks a writer;
    // what it leaves is copied at the next call.
    sqlite3_wal_checkpoint_v2(own_->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lock.lock();
  }
}

std::string db_err(std::string_view message) {
  std::string text = "Database error: ";
  text += message;
  return text;
}

std::expected<bool, std::string> has_schema(sqlite::Connection& db,
                                            std::initializer_list<std::string_view> names) {
  auto find = db.prepare("SELECT 1 FROM sqlite_master WHERE name = ?1");
  if (!find) return std::unexpected(std::move(find.error()));
  for (std::string_view name : names) {
    find->reset();
    if (auto bound = find->bind(1, name); !bound) return std::unexpected(std::move(bound.error()));
    auto row = find->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return false;
  }
  return true;
}

std::expected<sqlite::Connection, std::string> open(const std::filesystem::path& data_dir,
                                                    std::span<const TableSetup> owners) {
  std::error_code ignored; // a failure shows as the open's own error below
  std::filesystem::create_directories(data_dir, ignored);

  auto db = sqlite::Connection::open(data_dir / kFileName);
  if (!db) return db;
  if (auto r = db->busy_timeout(kBusyTimeout); !r) return std::unexpected(std::move(r.error()));
  if (auto r = write_ahead(*db); !r) return std::unexpected(std::move(r.error()));
  if (auto r = db->exec("PRAGMA synchronous=NORMAL"); !r)
    return std::unexpected(std::move(r.error()));
  // A statement's journal within a transaction (the rewrite of a long chat's
  // messages) stays in memory instead of a temporary file per statement.
  if (auto r = db->exec("PRAGMA temp_store=MEMORY"); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = migrate(*db); !r) return std::unexpected(std::move(r.error()));
  if (auto r = chat_counts(*db); !r) return std::unexpected(std::move(r.error()));
  for (TableSetup setup : owners)
    if (auto r = setup(*db); !r) return std::unexpected(std::move(r.error()));
  return db;
}

} // namespace store
