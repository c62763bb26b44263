// The library database: "library.sqlite" in the library folder, its schema,
// its three records and the statements the rest of the library shares.
//
// Every operation takes an open connection that the caller serialises (the
// library handle's connection lock); failures are the user's sentence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"
#include "types/json.h"

namespace library::db {

using Json = types::Json;
using Connection = store::sqlite::Connection;
template <class T> using Result = std::expected<T, std::string>;

inline constexpr std::string_view kFileName = "library.sqlite";

// The `docs` columns in the order `doc_from` reads them.
inline constexpr std::string_view kDocColumns =
    "id, collection_id, path, name, size, mtime, hash, status, error, chunks, pages, indexed_at";

struct Source {
  std::int64_t id = 0;
  std::string path;
  bool is_dir = false;
};
Json to_json(const Source& source);

struct Collection {
  std::string id;
  std::string name;
  std::string created_at;
  std::string embed_model;
  std::uint64_t dim = 0;
  std::optional<std::string> indexed_at;
  std::vector<Source> roots;
  std::uint32_t files = 0;
  std::uint32_t chunks = 0;
  std::uint32_t failed = 0;
  std::uint32_t pending = 0;
  // What the last scan passed over, by reason.
  std::map<std::string, std::uint64_t> skipped;
};
Json to_json(const Collection& collection);

struct Doc {
  std::int64_t id = 0;
  std::string collection_id;
  std::string path;
  std::string name;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::string hash;
  std::string status;
  std::optional<std::string> error;
  std::uint32_t chunks = 0;
  std::uint32_t pages = 0;
  std::optional<std::string> indexed_at;
};
Json to_json(const Doc& doc);

// "Library database error: {cause}"
std::string db_err(std::string_view cause);

// Reads a row's columns one after another and keeps the first failure; the
// values read after it are defaults.
class RowReader {
public:
  explicit RowReader(const store::sqlite::Statement& row) : row_(row) {}
  std::int64_t int64(int column) { return take(row_.int64(column)); }
  std::string text(int column) { return take(row_.text(column)); }
  std::vector<std::byte> blob(int column) { return take(row_.blob(column)); }
  std::optional<std::int64_t> opt_int64(int column) { return take(row_.optional_int64(column)); }
  std::optional<std::string> opt_text(int column) { return take(row_.optional_text(column)); }
  // The library sentence of the first failure.
  std::expected<void, std::string> status() const {
    if (error_) return std::unexpected(db_err(*error_));
    return {};
  }

private:
  template <class T> T take(store::sqlite::Result<T> value) {
    if (value) return std::move(*value);
    if (!error_) error_ = std::move(value.error());
    return T{};
  }
  const store::sqlite::Statement& row_;
  std::optional<std::string> error_;
};

// Creates the folder, opens or creates the file read-write, applies the
// schema and puts documents left "indexing" back to "pending".
Result<Connection> open(const std::filesystem::path& folder);

Result<std::vector<Collection>> list_collections(Connection& db);
// "That collection no longer exists." when no collection has the id.
Result<Collection> get_collection(Connection& db, std::string_view id);
Result<std::vector<Source>> sources(Connection& db, std::string_view collection_id);
Result<std::vector<Doc>> list_docs(Connection& db, std::string_view collection_id);
// A row holding `kDocColumns`, in order.
Result<Doc> doc_from(const store::sqlite::Statement& row);
Result<void> set_doc_status(Connection& db, std::int64_t doc_id, std::string_view status,
                            const std::optional<std::string>& error);
Result<void> touch_doc(Connection& db, std::int64_t doc_id, std::int64_t size, std::int64_t mtime);
Result<void> delete_collection(Connection& db, std::string_view id);
// The passage with its document's name and path and its neighbours' texts.
Result<Json> chunk_context(Connection& db, std::int64_t chunk_id);

// Little-endian float32 values; trailing bytes short of a float are ignored.
std::vector<float> decode_vec(std::span<const std::byte> bytes);

} // namespace library::db
