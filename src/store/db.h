// The main database: opening the file with its schema, and the one shared
// connection behind one mutex.
#pragma once

#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "store/sqlite.h"

namespace store {

// "corvanthis.sqlite"
inline constexpr std::string_view kFileName = "corvanthis.sqlite";

// Creates one owner's tables when missing; safe on every open.
using TableSetup = std::expected<void, std::string> (*)(sqlite::Connection&);

// Opens (creating when missing) the main database in `data_dir`, applies the
// connection settings and the store's own versioned schema, then runs the
// owners' table set-ups in the order given. The store knows no owner: the
// layer that knows every module hands the list in. The error is SQLite's
// message.
std::expected<sqlite::Connection, std::string> open(const std::filesystem::path& data_dir,
                                                    std::span<const TableSetup> owners = {});

// "Database error: {message}"
std::string db_err(std::string_view message);

// Whether the schema holds every named table, index or trigger, so that set-up
// run on every open can skip taking the write lock.
std::expected<bool, std::string> has_schema(sqlite::Connection& db,
                                            std::initializer_list<std::string_view> names);

// Runs `change(db)`, which gives a `std::expected<T, std::string>`, inside
// BEGIN IMMEDIATE ... COMMIT: other processes' writers wait for it (up to the
// busy time-out) instead of interleaving with its read-change-write. A failed
// change rolls everything back; a failed begin or commit answers
// "Database error: {}".
template <class Change>
auto write_transaction(sqlite::Connection& db, Change&& change)
    -> std::invoke_result_t<Change&, sqlite::Connection&> {
  auto tx = sqlite::Transaction::begin(db, sqlite::Transaction::Kind::Immediate);
  if (!tx) return std::unexpected(db_err(tx.error()));
  auto result = change(db);
  if (!result) return result;
  if (auto committed = tx->commit(); !committed) return std::unexpected(db_err(committed.error()));
  return result;
}

// A mutex that hands itself to waiters in the order they asked, so a short
// read never starves behind a stream of writes from other threads.
class FairMutex {
public:
  void lock() {
    std::unique_lock guard(mutex_);
    if (!held_ && waiters_.empty()) {
      held_ = true;
      return;
    }
    Waiter me;
    waiters_.push_back(&me);
    me.turn.wait(guard, [&] { return me.handed; });
  }
  // Hands the mutex straight to the longest waiter, waking only that one.
  void unlock() {
    std::lock_guard guard(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->handed = true;
    next->turn.notify_one();
  }

private:
  struct Waiter {
    std::condition_variable turn;
    bool handed = false;
  };
  std::mutex mutex_;
  bool held_ = false;
  std::deque<Waiter*> waiters_;
};

// Copies a connection's write-ahead log into its database on a thread and a
// connection of its own, once a commit has left kFrames frames or more in the
// log, so that no write waits for that copy and its flushes. A connection
// without a log file (in memory), or whose file cannot be opened a second
// time, keeps SQLite's own checkpoint at its commits.
class Checkpointer {
public:
  static constexpr int kFrames = 1000; // SQLite's own threshold
  explicit Checkpointer(sqlite::Connection& writer);
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

private:
  static int committed(void* self, sqlite3* db, const char* name, int frames);
  void run();

  sqlite::Connection& writer_;
  std::optional<sqlite::Connection> own_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool due_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// The application's one connection behind one mutex, taken in arrival order.
// The mutex is not re-entrant: code that holds a guard uses the `_db` forms
// of the store.
class Db {
public:
  explicit Db(sqlite::Connection connection)
      : connection_(std::move(connection)), checkpointer_(connection_) {}
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  class Guard {
  public:
    sqlite::Connection& conn() { return *connection_; }
    sqlite::Connection* operator->() { return connection_; }
    sqlite::Connection& operator*() { return *connection_; }

  private:
    friend class Db;
    Guard(FairMutex& mutex, sqlite::Connection& connection)
        : lock_(mutex), connection_(&connection) {}
    std::unique_lock<FairMutex> lock_;
    sqlite::Connection* connection_;
  };

  Guard lock() { return Guard(mutex_, connection_); }

private:
  FairMutex mutex_;
  sqlite::Connection connection_;
  Checkpointer checkpointer_; // ends before the connection closes
};

} // namespace store
