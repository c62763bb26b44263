// The process-wide cache of providers' model lists, keyed "{id}|{base_url}".
// An entry is used while younger than 600 seconds; saving a provider drops
// its entry so the next listing fetches afresh.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "types/json.h"

namespace providers {

struct CachedModels {
  std::chrono::steady_clock::time_point fetched;
  types::Json models; // the provider's list as fetched, without hand-typed models
};

inline constexpr std::chrono::seconds kModelCacheAge{600};

// "{id}|{base_url}"
std::string cache_key(std::string_view id, std::string_view base_url);

// Each call takes the cache's lock only for its own lookup, insert or removal.
std::optional<CachedModels> cached_models(std::string_view key); // fresh entries only
void cache_models(std::string_view key, CachedModels entry);
void forget_models(std::string_view key);

} // namespace providers
