// Price lists: the built-in price table compiled into the program and the
// cached OpenRouter model list, with the lookup of one model in each.
//
// Every price is US dollars per million tokens. The built-in table is parsed
// once per process; the OpenRouter list lives in one process-wide memory slot
// that only a successful fetch replaces.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/json.h"

namespace usage {

using Json = types::Json;

} // namespace usage

namespace usage::pricing {

// The price of one model from one list.
struct Quote {
  double input = 0;
  double output = 0;
  std::optional<double> cache_read;
  std::string as_of;
  bool from_openrouter = false;
};

struct BuiltinModel {
  std::string id;
  std::vector<std::string> aliases;
  double input = 0;
  double output = 0;
  std::optional<double> cache_read;
};

struct BuiltinProvider {
  std::string source;
  std::vector<BuiltinModel> models;
};

struct Builtin {
  std::string as_of;
  std::map<std::string, BuiltinProvider> providers;
};

// The table compiled into the program, parsed on first use and shared.
const Builtin& builtin();
// Reads a price table document; an unreadable one gives the empty table.
Builtin parse_builtin(std::string_view document);

// ASCII letters lower-cased and every "." replaced by "-".
std::string normalize(std::string_view text);

// The model-id prefix of a provider key in the OpenRouter list; none for
// "groq" and any unknown key.
std::optional<std::string_view> openrouter_prefix(std::string_view key);

// The row of `table` for `model_name` under `key`: by id, then by alias, then
// once more with a trailing date suffix cut off.
std::optional<Quote> builtin_quote(const Builtin& table, std::string_view key,
                                   std::string_view model_name);

struct OrModel {
  std::string id;
  double input = 0;
  double output = 0;
  std::optional<double> cache_read;
};

struct OrCache {
  std::int64_t fetched_at = 0; // Unix seconds
  std::vector<OrModel> models;
};

// The first model of the list under the key's prefix whose rest normalizes to
// the normalized model name.
std::optional<Quote> openrouter_quote(const OrCache& list, std::string_view key,
                                      std::string_view model_name);

// The usable models of OpenRouter's "data" array, in order; per-token prices
// become per-million prices rounded to six decimals.
std::vector<OrModel> parse_openrouter(const Json& data);

// The cache file's compact JSON form, and reading it back (none when
// unreadable).
std::string serialize(const OrCache& list);
std::optional<OrCache> parse_cache(std::string_view text);

// "openrouter-prices.json" in the data folder.
std::filesystem::path cache_path(const std::filesystem::path& data_dir);

// The process-wide slot holding the current list.
struct Memory {
  std::mutex mutex;
  std::shared_ptr<const OrCache> list;
};
Memory& memory();

// The list in memory, else the cache file loaded into memory; none when
// neither exists.
std::shared_ptr<const OrCache> cached(const std::filesystem::path& data_dir);

// Writes the cache file through a temporary sibling, fsync, then rename.
bool write_cache(const std::filesystem::path& data_dir, const OrCache& list);

// The local calendar date of a Unix time as "%Y-%m-%d"; empty when the time
// is out of the calendar's range.
std::string local_date(std::int64_t unix_seconds);

} // namespace usage::pricing
