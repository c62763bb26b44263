// The background fetch of OpenRouter's public model list, and the price step
// of start-up.
//
// At most one fetch runs at a time in the process. A fetch is skipped while
// the cached list is under 24 hours old or the last failure under one hour
// old. A successful fetch writes the cache file, replaces the list in memory
// and reprices the unpriced rows on a database connection of its own; a
// failure changes nothing and is not reported.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace state {
struct AppState;
}
namespace net {
class Client;
}

namespace usage {

using Task = std::move_only_function<void()>;
// Starts a task on the application's runtime; false when it could not.
using Spawner = std::function<bool(Task)>;

// Sets the runtime that fetches run on (an empty spawner clears it). Until one
// is set no fetch starts.
void set_spawner(Spawner spawner);

// Starts a background fetch when one is due and returns at once. The caller
// must not hold the database lock.
void fetch_openrouter(state::AppState& app);

// The same for the data folder and the client a fetch uses.
void fetch_due(const std::filesystem::path& data_dir, const std::shared_ptr<net::Client>& http);

// The start-up price step: sets the spawner and, on a task it starts there
// with a database connection of its own, reprices the unpriced rows from the
// user prices and the price lists, then starts a fetch when the lookup is on
// and some unpriced model could be priced by the OpenRouter list. The desktop
// runs it once its first page has loaded.
void startup_pricing(state::AppState& app, Spawner spawner);

} // namespace usage

namespace usage::pricing {

// The list's address is this base followed by "/api/v1/models".
inline constexpr std::string_view kOpenRouterBase = "https://openrouter.ai";
// Tests point the fetch at a local server by setting this environment
// variable to a base address such as "http://127.0.0.1:8080"; nothing else
// reads it.
inline constexpr std::string_view kOpenRouterBaseEnv = "CORVANTHIS_OPENROUTER_BASE";

// Set while a fetch runs.
extern std::atomic<bool> FETCHING;
// Unix seconds at the end of the last failed fetch; 0 at process start.
extern std::atomic<std::int64_t> LAST_FAILURE;

// One fetch, run as a background task; clears FETCHING when it ends.
void kick_fetch(std::filesystem::path data_dir, std::shared_ptr<net::Client> http);

} // namespace usage::pricing
