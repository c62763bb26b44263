// The library handle: every library access goes through one `Lib`, a small
// value whose copies share one `Core`.
//
// The core holds the process's one library connection behind the connection
// lock and the search cache behind a second, separate lock; no code holds
// both. The desktop program keeps one core in the application state for its
// whole life; each read-only handle (the tool-server mode) has its own.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "library/db.h"

namespace net {
class Client;
}
namespace state {
struct AppState;
}

namespace library {

namespace search {
// A collection loaded for search (built by search); immutable once shared.
struct Loaded;
} // namespace search

class Core {
public:
  Core() = default;
  explicit Core(db::Connection connection) : connection_(std::move(connection)) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

private:
  friend class Lib;
  std::mutex connection_mutex_;
  std::optional<db::Connection> connection_;
  std::mutex cache_mutex_;
  std::map<std::string, std::shared_ptr<const search::Loaded>, std::less<>> cache_;
};

enum class Access { ReadWrite, ReadOnly };

class Lib {
public:
  Lib(std::filesystem::path folder, std::shared_ptr<Core> core, std::shared_ptr<net::Client> http,
      Access access);

  // The desktop handle: the data folder's "library", the state's core and
  // HTTP client, writable.
  static Lib desktop(state::AppState& app);
  // Opens "library.sqlite" in `folder` read-only, with a core of its own.
  static std::expected<Lib, std::string> read_only(const std::filesystem::path& folder,
                                                   std::shared_ptr<net::Client> http);

  // Runs `work` on the connection under the connection lock, opening the
  // database first when the slot is empty. Never call it from inside `work`.
  template <class F> auto db(F&& work) -> std::invoke_result_t<F, db::Connection&> {
    std::lock_guard lock(core_->connection_mutex_);
    if (auto opened = ensure_open(); !opened) return std::unexpected(std::move(opened.error()));
    return std::forward<F>(work)(*core_->connection_);
  }

  // The cache entry of a collection, when loaded.
  std::shared_ptr<const search::Loaded> cached(std::string_view collection_id) const;
  // Stores a loaded collection, replacing any entry that appeared meanwhile.
  void cache(const std::string& collection_id, std::shared_ptr<const search::Loaded> loaded) const;
  // Drops the collection's cache entry.
  void invalidate(std::string_view collection_id) const;

  const std::filesystem::path& folder() const { return folder_; }
  const std::shared_ptr<net::Client>& http() const { return http_; }
  bool read_only() const { return access_ == Access::ReadOnly; }

private:
  std::expected<void, std::string> ensure_open();

  std::filesystem::path folder_;
  std::shared_ptr<Core> core_;
  std::shared_ptr<net::Client> http_;
  Access access_;
};

// Adds each path, as given, as a source of the collection ("Cannot find
// {path}" stops at the first missing one; earlier ones stay added).
std::expected<void, std::string> add_paths_core(Lib& lib, std::string_view collection_id,
                                                const std::vector<std::string>& paths);

// The last plain component of a path, else the whole path text.
std::string file_label(std::string_view path);

} // namespace library
