/*
 * Keeps the OpenRouter price list up to date in the background and reprices unpriced usage rows
 * from it. fetch_due decides whether a fetch is needed, claims FETCHING and hands kick_fetch to
 * the stored spawner. kick_fetch downloads the list, publishes it on disk and in memory, reprices,
 * and releases the flag. The start-up task first reprices with what is already at hand and then
 * goes through the same fetch_due checks.
 */
#include "usage/fetch.h"
#include "usage/ensure.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/state.h"
#include "net/http.h"
#include "store/db.h"
#include "text/text.h"
#include "types/json.h"
#include "usage/prices.h"
#include "usage/pricing.h"
#include "usage/reprice.h"

namespace usage::pricing {

std::atomic<bool> FETCHING = false;
std::atomic<std::int64_t> LAST_FAILURE = 0;

} // namespace usage::pricing

namespace usage {
namespace {

constexpr std::int64_t kFresh = 86'400;
constexpr std::int64_t kRetryAfterFailure = 3'600;
constexpr std::int64_t kTimeoutMs = 60'000;

std::int64_t unix_now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

struct SpawnerSlot {
  std::mutex mutex;
  Spawner spawner;
};

// The slot is built on first use, and C++ makes that initialisation thread-safe.
SpawnerSlot& spawner_slot() {
  static SpawnerSlot slot;
  return slot;
}

std::string list_url() {
  std::string base(pricing::kOpenRouterBase);
  if (const char* override_base = std::getenv(std::string(pricing::kOpenRouterBaseEnv).c_str());
      override_base && override_base[0] != '\0')
    base = override_base;
  // Slashes at the end of the base are cut so that the path below does not follow a doubled one.
  base.resize(text::ascii_trim_end(base, "/").size());
  return base + "/api/v1/models";
}

// GET of the list: the body of a 2xx answer, none on any failure.
std::optional<std::string> get_list(net::Client& http, const std::string& url) {
  auto response =
      http.send(net::Request{.url = url, .timeout = std::chrono::milliseconds(kTimeoutMs)});
  if (!response || response->status() < 200 || response->status() > 299) return std::nullopt;
  return std::move(response->body);
}

// The new list, or none when the answer is unusable.
std::optional<pricing::OrCache> fetch_list(net::Client& http) {
  auto body = get_list(http, list_url());
  if (!body) return std::nullopt;
  Json doc = types::parse_or_discarded(*body);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto data = doc.find("data");
  if (data == doc.end() || !data->is_array()) return std::nullopt;
  pricing::OrCache list{.fetched_at = unix_now(), .models = pricing::parse_openrouter(*data)};
  // An empty list counts as a failure, so it never replaces a usable one and the retry pause
  // applies.
  if (list.models.empty()) return std::nullopt;
  return list;
}

} // namespace

void set_spawner(Spawner spawner) {
  SpawnerSlot& slot = spawner_slot();
  std::lock_guard lock(slot.mutex);
  slot.spawner = std::move(spawner);
}

void fetch_openrouter(state::AppState& app) {
  fetch_due(app.data_dir, app.http);
}

void fetch_due(const std::filesystem::path& data_dir, const std::shared_ptr<net::Client>& http) {
  const std::int64_t now = unix_now();
  if (auto list = pricing::cached(data_dir);
      list && list->fetched_at > 0 && now - list->fetched_at < kFresh)
    return;
  // LAST_FAILURE starts at 0, so a new process is not held back. After a failure at second 10,000,
  // a call at 13,599 returns here and one at 13,600 goes on.
  if (now - pricing::LAST_FAILURE.load() < kRetryAfterFailure) return;
  // exchange tests and claims the flag in one step, so two callers cannot both pass. It comes
  // after the other checks because their early returns would otherwise leave it set.
  if (pricing::FETCHING.exchange(true)) return;
  Spawner spawner;
  {
    SpawnerSlot& slot = spawner_slot();
    std::lock_guard lock(slot.mutex);
    // The spawner is copied and called outside the lock, so one that runs its task at once or
    // calls set_spawner does not block on this mutex.
    spawner = slot.spawner;
  }
  bool started = spawner && spawner([data_dir, http]() mutable {
                   pricing::kick_fetch(std::move(data_dir), std::move(http));
                 });
  // kick_fetch normally clears the flag; if no task started, it has to be cleared here or no later
  // fetch could begin.
  if (!started) pricing::FETCHING = false;
}

void startup_pricing(state::AppState& app, Spawner spawner) {
  set_spawner(spawner);
  if (!app.db || !spawner) return;
  (void)spawner([data_dir = app.data_dir, http = app.http] {
    // The decision is carried out of the inner block so that the database connection is closed
    // before fetch_due runs.
    bool fetch = false;
    {
      // A connection of its own: the application's stays free for the page.
      static constexpr store::TableSetup kOwnTables[] = {usage::ensure};
      auto db = store::open(data_dir, kOwnTables);
      if (!db) return;
      auto list = list_if_enabled_db(*db, data_dir);
      (void)reprice_unpriced_db(*db, list.get()); // the next pass retries what failed
      fetch = lookup_enabled_db(*db) && fetchable_unpriced(*db);
    }
    if (fetch) fetch_due(data_dir, http);
  });
}

} // namespace usage

namespace usage::pricing {

void kick_fetch(std::filesystem::path data_dir, std::shared_ptr<net::Client> http) {
  auto list = http ? fetch_list(*http) : std::nullopt;
  if (!list) {
    // The failure time is stored before the flag is cleared, so a call that begins afterwards
    // already sees the pause.
    LAST_FAILURE = unix_now();
    FETCHING = false;
    return;
  }
  auto shared = std::make_shared<const OrCache>(std::move(*list));
  (void)write_cache(data_dir, *shared); // the list in memory serves this process regardless
  {
    // Just the pointer is swapped under the lock; anyone still holding the previous list keeps it
    // alive.
    Memory& slot = memory();
    std::lock_guard lock(slot.mutex);
    slot.list = shared;
  }
  static constexpr store::TableSetup kOwnTables[] = {usage::ensure};
  if (auto db = store::open(data_dir, kOwnTables)) {
    // The lookup setting is read again because it may have been switched off during the download.
    if (lookup_enabled_db(*db)) (void)reprice_unpriced_db(*db, shared.get());
  }
  FETCHING = false;
}

} // namespace usage::pricing
