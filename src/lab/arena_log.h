// The model arena log: the arena results the user chose to keep, newest
// first, at most `kLogLimit`, in the setting "arena_log". Everything in a
// record comes from the caller.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"
#include "types/json.h"

namespace lab::arena {

inline constexpr std::string_view kLogKey = "arena_log";
inline constexpr std::size_t kLogLimit = 60;

struct LogEntry {
  std::string model;
  std::string text;
  std::string state;
  double seconds = 0;
  double tokens_per_second = 0;
};

struct ArenaRecord {
  std::string id;
  std::string at;
  std::string prompt;
  std::vector<LogEntry> entries;
  std::optional<std::string> winner; // written as null when none
};

types::Json to_json(const LogEntry& entry);
types::Json to_json(const ArenaRecord& record);
types::Json to_json(const std::vector<ArenaRecord>& log);

// The stored list; empty when absent, not an array, or any record is unreadable.
std::vector<ArenaRecord> load_log(state::AppState& app);
// Writes the list in its order; the error is the store's sentence.
std::expected<void, std::string> save_log(state::AppState& app,
                                          const std::vector<ArenaRecord>& log);

// `arena_log_save`: `record` first, any record of its id dropped, the oldest
// beyond the limit dropped; every other stored record that reads is kept.
std::expected<std::vector<ArenaRecord>, std::string> save_record(state::AppState& app,
                                                                 ArenaRecord record);
// `arena_log_delete`: the records of `id` removed, or all of them without one.
std::expected<std::vector<ArenaRecord>, std::string>
delete_records(state::AppState& app, const std::optional<std::string>& id);

} // namespace lab::arena

namespace types {
template <> std::expected<lab::arena::LogEntry, std::string> read(const Json& value);
template <> std::expected<lab::arena::ArenaRecord, std::string> read(const Json& value);
} // namespace types
