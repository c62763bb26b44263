/*
 * Keeps fetched model lists in one map behind a mutex. No lock spans a miss and the later store,
 * so two callers may both fetch, and the last one to store wins.
 */
#include "providers/cache.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

namespace providers {
namespace {

struct Cache {
  std::mutex mutex;
  // `std::less<>` allows lookups by `string_view` without building a string.
  std::map<std::string, CachedModels, std::less<>> entries;
};

Cache& cache() {
  static Cache instance;
  return instance;
}

} // namespace

std::string cache_key(std::string_view id, std::string_view base_url) {
  return fmt::format("{}|{}", id, base_url);
}

// An expired entry is not erased here; it stays until replaced or forgotten.
std::optional<CachedModels> cached_models(std::string_view key) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  auto it = c.entries.find(key);
  if (it == c.entries.end() ||
      std::chrono::steady_clock::now() - it->second.fetched >= kModelCacheAge)
    return std::nullopt;
  return it->second;
}

void cache_models(std::string_view key, CachedModels entry) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  c.entries.insert_or_assign(std::string(key), std::move(entry));
}

void forget_models(std::string_view key) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  if (auto it = c.entries.find(key); it != c.entries.end()) c.entries.erase(it);
}

} // namespace providers
