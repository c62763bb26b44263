/*
 * Keeps the saved arena results as one JSON list in a single setting. Every change reads the whole
 * list, edits it in memory and writes it back through saved, which returns the new list only if
 * the write succeeded. Showing the log and editing it read the setting with different tolerance
 * for unreadable records. The field tables serve both directions, so what to_json writes is what
 * the read specialisations expect.
 */
#include "lab/arena_log.h"

#include <fmt/format.h>

#include "lab/stored.h"
#include "store/settings.h"
#include "types/record.h"

namespace lab::arena {
namespace {

using types::record::nullable;
using types::record::required;

constexpr auto kEntryFields = std::tuple{
    required("model", &LogEntry::model),
    required("text", &LogEntry::text),
    required("state", &LogEntry::state),
    required("seconds", &LogEntry::seconds),
    required("tokens_per_second", &LogEntry::tokens_per_second),
};

constexpr auto kRecordFields = std::tuple{
    required("id", &ArenaRecord::id),         required("at", &ArenaRecord::at),
    required("prompt", &ArenaRecord::prompt), required("entries", &ArenaRecord::entries),
    nullable("winner", &ArenaRecord::winner),
};

std::vector<ArenaRecord> stored(state::AppState& app, Unreadable mode) {
  return read_list<ArenaRecord>(store::setting(*app.db, kLogKey), mode);
}

std::expected<std::vector<ArenaRecord>, std::string> saved(state::AppState& app,
                                                           std::vector<ArenaRecord> log) {
  if (auto done = save_log(app, log); !done) return std::unexpected(std::move(done.error()));
  return log;
}

} // namespace

types::Json to_json(const LogEntry& entry) {
  return types::record::write(entry, kEntryFields);
}

types::Json to_json(const ArenaRecord& record) {
  return types::record::write(record, kRecordFields);
}

types::Json to_json(const std::vector<ArenaRecord>& log) {
  return types::record::write_value(log);
}

std::vector<ArenaRecord> load_log(state::AppState& app) {
  return stored(app, Unreadable::EmptiesAll);
}

std::expected<void, std::string> save_log(state::AppState& app,
                                          const std::vector<ArenaRecord>& log) {
  return store::set_setting_value(*app.db, kLogKey, to_json(log));
}

std::expected<std::vector<ArenaRecord>, std::string> save_record(state::AppState& app,
                                                                 ArenaRecord record) {
  // Skipped matters here: with EmptiesAll, one unreadable record would empty the list, and the
  // save below would then erase all the others.
  std::vector<ArenaRecord> log = stored(app, Unreadable::Skipped);
  // Logged before the record is moved into the list, after which its winner could no longer be
  // relied on.
  if (record.winner)
    store::log(*app.db, "info", "arena", fmt::format("Arena winner \u00b7 {}", *record.winner));
  // Removing the old copy first keeps the limit exact. With 60 records, saving a known id goes to
  // 59 and back to 60 and loses nothing; a new id makes 61, and the last one is cut.
  std::erase_if(log, [&](const ArenaRecord& r) { return r.id == record.id; });
  log.insert(log.begin(), std::move(record));
  if (log.size() > kLogLimit) log.resize(kLogLimit);
  return saved(app, std::move(log));
}

std::expected<std::vector<ArenaRecord>, std::string>
delete_records(state::AppState& app, const std::optional<std::string>& id) {
  // Without an id the list stays empty and is written as such, which clears the log. An id that
  // matches nothing rewrites the readable records unchanged.
  std::vector<ArenaRecord> log;
  if (id) {
    log = stored(app, Unreadable::Skipped);
    std::erase_if(log, [&](const ArenaRecord& r) { return r.id == *id; });
  }
  return saved(app, std::move(log));
}

} // namespace lab::arena

namespace types {

template <> std::expected<lab::arena::LogEntry, std::string> read(const Json& value) {
  return record::read<lab::arena::LogEntry>(value, {.name = "LogEntry"}, lab::arena::kEntryFields);
}

template <> std::expected<lab::arena::ArenaRecord, std::string> read(const Json& value) {
  return record::read<lab::arena::ArenaRecord>(value, {.name = "ArenaRecord"},
                                               lab::arena::kRecordFields);
}

} // namespace types
