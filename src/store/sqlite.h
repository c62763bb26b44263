// A thin RAII layer over the SQLite C API.
//
// Every value reaches SQL through a bound parameter; SQL texts are constants of
// the calling code. Errors are SQLite's own message text. A connection is used
// by one thread at a time (the caller's lock); statements borrowed from its
// cache must not outlive it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace store::sqlite {

// SQLite's (or this layer's) description of a failure.
template <class T> using Result = std::expected<T, std::string>;

enum class OpenMode { ReadWriteCreate, ReadWrite, ReadOnly };

// A blob parameter; the bytes are copied by SQLite when bound.
struct Blob {
  std::span<const std::byte> bytes;
};

enum class ColumnType { Integer, Real, Text, Blob, Null };

class Statement {
public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in "?1".
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, int value) { return bind(index, std::int64_t{value}); }
  Result<void> bind(int index, double value);
  Result<void> bind(int index, std::nullptr_t);
  Result<void> bind(int index, Blob blob);
  template <class T> Result<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }

  // Binds the arguments to ?1, ?2, ... in order.
  template <class... A> Result<void> bind_all(const A&... values) {
    Result<void> result;
    int index = 0;
    ((result = result ? bind(++index, values) : result), ...);
    return result;
  }

  // Advances to the next row: true when a row is ready, false when done.
  Result<bool> step();
  // Steps until done (for statements that return no rows).
  Result<void> run();
  // Rewinds for another execution and clears the bindings.
  void reset();

  int column_count() const;
  ColumnType column_type(int column) const;
  // The readers fail when the column holds another type (NULL included).
  Result<std::string> text(int column) const;
  // The same without a copy: valid until the next step, reset or read of the column.
  Result<std::string_view> text_view(int column) const;
  Result<std::int64_t> int64(int column) const;
  Result<double> real(int column) const; // INTEGER is accepted too
  Result<std::vector<std::byte>> blob(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;
  Result<std::optional<std::int64_t>> optional_int64(int column) const;
  Result<std::optional<std::vector<std::byte>>> optional_blob(int column) const;

private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, bool* in_use);
  Result<void> check_bind(int rc);
  std::string type_error(int column, std::string_view wanted) const;

  sqlite3_stmt* stmt_ = nullptr;
  // Set for a statement borrowed from the cache: the flag is cleared and the
  // statement reset (not finalised) when this handle goes.
  bool* in_use_ = nullptr;
};

class Connection {
public:
  static Result<Connection> open(const std::filesystem::path& file,
                                 OpenMode mode = OpenMode::ReadWriteCreate);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Runs a constant batch of statements without parameters.
  Result<void> exec(std::string_view batch);
  // A fresh statement, finalised when the handle goes.
  Result<Statement> prepare(std::string_view sql);
  // A statement from the connection's cache, prepared on first use only. When
  // the cached one is still borrowed (nested use), a fresh one is returned.
  Result<Statement> cached(std::string_view sql);

  Result<void> busy_timeout(std::chrono::milliseconds timeout);
  // Runs a statement and answers the first column of its first row as text.
  Result<std::string> query_text(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  int changes() const;
  std::string error_message() const;
  sqlite3* handle() const;

private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Rolls back unless committed.
class Transaction {
public:
  enum class Kind { Deferred, Immediate };
  static Result<Transaction> begin(Connection& connection, Kind kind = Kind::Deferred);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Result<void> commit();

private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
};

} // namespace store::sqlite
