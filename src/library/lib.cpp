/*
 * Builds library handles, opens their database on demand, keeps the search cache and records
 * source paths. A desktop handle may start with an empty connection slot, which ensure_open fills
 * on the first db call; a read-only handle gets its connection while it is being built. The cache
 * functions take only the cache lock, so a lookup does not wait for a running database step.
 */
#include "library/lib.h"

#include <system_error>

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/state.h"
#include "library/scan.h"
#include "text/text.h"

namespace library {

Lib::Lib(std::filesystem::path folder, std::shared_ptr<Core> core,
         std::shared_ptr<net::Client> http, Access access)
    : folder_(std::move(folder)), core_(std::move(core)), http_(std::move(http)), access_(access) {}

Lib Lib::desktop(state::AppState& app) {
  return Lib(app.data_dir / "library", app.library, app.http, Access::ReadWrite);
}

std::expected<Lib, std::string> Lib::read_only(const std::filesystem::path& folder,
                                               std::shared_ptr<net::Client> http) {
  auto file = folder / db::kFileName;
  struct stat st {};
  // Checking for the file first gives a missing database its own message with the path, apart from
  // the errors of opening it.
  if (::stat(file.c_str(), &st) != 0)
    return std::unexpected(fmt::format("There is no Library database at {}.", file.string()));
  auto connection = db::Connection::open(file, store::sqlite::OpenMode::ReadOnly);
  if (!connection) return std::unexpected(db::db_err(connection.error()));
  // A statement that meets another connection's lock retries for up to five seconds before it
  // fails as busy.
  if (auto r = connection->busy_timeout(std::chrono::milliseconds(5000)); !r)
    return std::unexpected(db::db_err(r.error()));
  return Lib(folder, std::make_shared<Core>(std::move(*connection)), std::move(http),
             Access::ReadOnly);
}

// Call this with the connection lock held, as db does, because it tests and fills the shared slot.
// A failed open leaves the slot empty, so the next db call tries again.
std::expected<void, std::string> Lib::ensure_open() {
  if (core_->connection_) return {};
  if (access_ == Access::ReadOnly)
    return std::unexpected(std::string("The read-only Library database is not open."));
  auto opened = db::open(folder_);
  if (!opened) return std::unexpected(std::move(opened.error()));
  core_->connection_.emplace(std::move(*opened));
  return {};
}

// The caller gets shared ownership, so a loaded collection stays usable after invalidate or cache
// has dropped it from the map. Null means it is not loaded.
std::shared_ptr<const search::Loaded> Lib::cached(std::string_view collection_id) const {
  std::lock_guard lock(core_->cache_mutex_);
  auto it = core_->cache_.find(collection_id);
  return it == core_->cache_.end() ? nullptr : it->second;
}

void Lib::cache(const std::string& collection_id,
                std::shared_ptr<const search::Loaded> loaded) const {
  std::lock_guard lock(core_->cache_mutex_);
  core_->cache_[collection_id] = std::move(loaded);
}

void Lib::invalidate(std::string_view collection_id) const {
  std::lock_guard lock(core_->cache_mutex_);
  if (auto it = core_->cache_.find(collection_id); it != core_->cache_.end())
    core_->cache_.erase(it);
}

std::expected<void, std::string> add_paths_core(Lib& lib, std::string_view collection_id,
                                                const std::vector<std::string>& paths) {
  return lib.db([&](db::Connection& conn) -> std::expected<void, std::string> {
    // A failed collection lookup ends the call before any insert, even when the path list is
    // empty.
    if (auto c = db::get_collection(conn, collection_id); !c)
      return std::unexpected(std::move(c.error()));
    for (const std::string& given : paths) {
      // The normalised path is what gets tested and stored, while the error message quotes the
      // path as it was given.
      const std::string path = index::lexical_normal(given);
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) return std::unexpected("Cannot find " + given);
      auto insert = conn.cached(
          "INSERT OR IGNORE INTO sources(collection_id, path, is_dir) VALUES (?1, ?2, ?3)");
      if (!insert) return std::unexpected(db::db_err(insert.error()));
      std::int64_t is_dir = S_ISDIR(st.st_mode) ? 1 : 0;
      if (auto r = insert->bind_all(collection_id, path, is_dir); !r)
        return std::unexpected(db::db_err(r.error()));
      if (auto r = insert->run(); !r) return std::unexpected(db::db_err(r.error()));
    }
    return {};
  });
}

std::string file_label(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  // The last component that is a plain name: trailing separators and "."
  // parts do not count; ".." means there is none.
  std::string last;
  // For "/docs/a/./" the loop ends with "a". For "/docs/.." it ends with "..", and for "/" with
  // nothing, so both of those return the whole path.
  for (const auto& part : p) {
    std::string s = part.string();
    if (s.empty() || s == "." || s == "/") continue;
    last = s;
  }
  if (last.empty() || last == "..") return text::valid_utf8(path);
  return text::valid_utf8(last);
}

} // namespace library
