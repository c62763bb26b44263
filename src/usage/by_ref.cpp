/*
 * Answers two usage commands by locking the main database once per call, handing the locked
 * connection to the query helpers and turning their results into JSON.
 */
#include "usage/by_ref.h"

#include <fmt/format.h>

#include "core/state.h"
#include "store/db.h"
#include "usage/app_db.h"
#include "usage/summary.h"

namespace usage {

std::expected<std::vector<UsageRecord>, std::string> for_ref(store::sqlite::Connection& db,
                                                             std::string_view ref) {
  // The column list comes from kColumns, the same for each call, while the reference is bound as a
  // value and never becomes part of the SQL text.
  auto select = db.cached(fmt::format("SELECT {} FROM usage WHERE ref = ?1", kColumns));
  if (!select) return std::unexpected(store::db_err(select.error()));
  if (auto bound = select->bind(1, ref); !bound)
    return std::unexpected(store::db_err(bound.error()));
  return rows(*select);
}

std::expected<Json, std::string> by_ref_command(state::AppState& app,
                                                const std::vector<std::string>& refs) {
  auto database = app_db(app);
  if (!database) return std::unexpected(database.error());
  auto db = (*database)->lock();
  Json out = Json::object();
  // A repeated reference is read again and overwrites its own key, yet still counts towards the
  // limit. With 501 references the last is skipped without an error.
  for (std::size_t i = 0; i < refs.size() && i < kMaxRefs; ++i) {
    auto records = for_ref(*db, refs[i]);
    // One failed read fails the whole command, and the totals gathered so far are dropped.
    if (!records) return std::unexpected(records.error());
    out[refs[i]] = to_json(Totals::from_rows(*records));
  }
  return out;
}

std::expected<Json, std::string> summary_command(state::AppState& app) {
  auto database = app_db(app);
  if (!database) return std::unexpected(database.error());
  auto db = (*database)->lock();
  auto summary = summary_db(*db, local_now());
  if (!summary) return std::unexpected(summary.error());
  return to_json(*summary);
}

} // namespace usage
