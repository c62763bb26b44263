/*
 * Builds the price table shown to the user and carries out the three price commands. Each command
 * opens the usage database, takes its lock and passes the locked connection down to helpers that
 * expect the lock to be held. Changing a price or the lookup setting happens in one write
 * transaction together with the repricing it causes, and the reply is built inside that
 * transaction, so it shows the rows as just written. Errors travel back as text in the result,
 * while the view leaves out what it cannot read.
 */
#include "usage/price_view.h"

#include <cmath>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "core/state.h"
#include "store/db.h"
#include "store/settings.h"
#include "text/text.h"
#include "usage/app_db.h"
#include "usage/fetch.h"
#include "usage/reprice.h"
#include "usage/usage.h"

namespace usage {
namespace {

constexpr std::string_view kEnterModel = "Enter a model id.";
constexpr std::string_view kBadPrice =
    "Prices must be numbers of zero or more (US dollars per million tokens).";
constexpr std::string_view kUnreadablePrices =
    "The saved model prices (setting usage_prices) cannot be read, so no price was changed.";

std::uint64_t unpriced_count(store::sqlite::Connection& db, const std::string& model) {
  // The statement is taken from the connection's cache because the view runs it once per model.
  // Each failure counts as 0, so a model keeps its row even when its calls cannot be counted.
  auto count =
      db.cached("SELECT COUNT(*) FROM usage WHERE model = ?1 AND cost_source = 'unpriced'");
  if (!count || !count->bind(1, model)) return 0;
  auto step = count->step();
  if (!step || !*step) return 0;
  auto value = count->int64(0);
  return value && *value > 0 ? static_cast<std::uint64_t>(*value) : 0;
}

// Present in the settings table, whether or not its text reads as JSON.
bool setting_stored(store::sqlite::Connection& db, std::string_view key) {
  // COUNT(*) yields a row even when nothing matches, so an absent key arrives as 0 and not as a
  // missing row. A failed query also answers false.
  auto query = db.prepare("SELECT COUNT(*) FROM settings WHERE key = ?1");
  if (!query || !query->bind(1, key)) return false;
  auto step = query->step();
  if (!step || !*step) return false;
  auto count = query->int64(0);
  return count && *count > 0;
}

// Infinity would pass the comparison alone, hence the finite test. -0 passes as equal to 0.
bool usable_price(double value) {
  return std::isfinite(value) && value >= 0;
}

} // namespace

// Absent parts become null, so the keys are the same in each row. A null cache_read means the
// quote has no such price, which differs from a price of 0.
Json to_json(const PriceRow& row) {
  Json list = nullptr;
  if (row.list)
    list = Json{{"input", row.list->input},
                {"output", row.list->output},
                {"cache_read", row.list->cache_read ? Json(*row.list->cache_read) : Json(nullptr)},
                {"source", row.list->from_openrouter ? "openrouter" : "list"},
                {"as_of", row.list->as_of}};
  return Json{{"model", row.model},
              {"price", row.price ? to_json(*row.price) : Json(nullptr)},
              {"list", std::move(list)},
              {"unpriced_calls", row.unpriced_calls}};
}

Json to_json(const std::vector<PriceRow>& rows) {
  // Starting from an array makes an empty view read as [] and not as null.
  Json out = Json::array();
  for (const PriceRow& row : rows)
    out.push_back(to_json(row));
  return out;
}

std::vector<PriceRow> price_rows_db_with(store::sqlite::Connection& db,
                                         const pricing::OrCache* list) {
  const UserPrices prices = prices_db(db);
  // The set merges both sources: a model with a price and calls gets one row, and rows come out in
  // text order.
  std::set<std::string> models;
  for (const auto& [model, price] : prices)
    models.insert(model);
  // A model with local calls only is shown just when the user priced it. A failing step ends the
  // loop like the last row does, keeping the models read so far.
  if (auto query = db.prepare("SELECT DISTINCT model FROM usage WHERE cost_source != 'local'")) {
    for (;;) {
      auto step = query->step();
      if (!step || !*step) break;
      if (auto model = query->text(0)) models.insert(std::move(*model));
    }
  }
  std::vector<PriceRow> rows;
  for (const std::string& model : models) {
    // The lists are asked even for a user-priced model, so both prices can be shown side by side.
    PriceRow row{.model = model,
                 .list = quote_for(db, model, list),
                 .unpriced_calls = unpriced_count(db, model)};
    if (auto price = prices.find(model); price != prices.end()) row.price = price->second;
    rows.push_back(std::move(row));
  }
  return rows;
}

CommandResult prices_command(state::AppState& app) {
  auto database = app_db(app);
  if (!database) return std::unexpected(database.error());
  auto db = (*database)->lock();
  // The shared pointer must stay in this scope, since only its raw pointer is passed on. It is
  // null when the lookup is off, and the OpenRouter list is then skipped.
  auto list = list_if_enabled_db(*db, app.data_dir);
  return to_json(price_rows_db_with(*db, list.get()));
}

CommandResult set_price_command(state::AppState& app, const std::string& model_text,
                                std::optional<double> input, std::optional<double> output) {
  // One price is enough to count as setting, and the other becomes 0: input 3 alone stores 3 and
  // 0.
  const bool setting = input || output;
  auto database = app_db(app);
  if (!database) return std::unexpected(database.error());
  auto db = (*database)->lock();
  auto list = list_if_enabled_db(*db, app.data_dir);
  const auto now = static_cast<std::int64_t>(std::time(nullptr));

  // The trimmed text is both the key in the price map and the exact value that usage rows are
  // matched on.
  const std::string model(text::trim(model_text));
  if (model.empty()) return std::unexpected(std::string(kEnterModel));

  // Read, change and write the price map and the rows it prices in one
  // immediate transaction, so a price set by another process is never lost.
  return store::write_transaction(*db, [&](store::sqlite::Connection& conn) -> CommandResult {
    UserPrices prices = prices_db(conn);
    // An unreadable stored value reads as no prices; writing the map back would
    // lose every price in it. A stored null is no prices, as an absent one is.
    if (prices.empty() && setting_stored(conn, kPricesKey)) {
      // prices_db gives an empty map for {}, for null and for unreadable text alike. Here {} and
      // null go on, while an array or an object with a bad entry stops the command before anything
      // is written.
      auto stored = store::setting_db(conn, kPricesKey);
      if (!stored || (!stored->is_null() && (!stored->is_object() || !stored->empty())))
        return std::unexpected(std::string(kUnreadablePrices));
    }
    if (setting) {
      ModelPrice price{.input = input.value_or(0), .output = output.value_or(0), .set_at = now};
      if (!usable_price(price.input) || !usable_price(price.output))
        return std::unexpected(std::string(kBadPrice));
      price.input += 0.0; // -0 is stored as 0
      price.output += 0.0;
      prices.insert_or_assign(model, price);
    } else {
      // Removing a price that was never set is no error; the model's rows are still priced again
      // from the lists.
      prices.erase(model);
    }
    // The whole map is written back, so entries once stored as arrays turn into objects.
    Json stored = Json::object();
    for (const auto& [key, price] : prices)
      stored[key] = to_json(price);
    if (auto written = store::set_setting_db(conn, kPricesKey, stored); !written)
      return std::unexpected(written.error());

    const UserPrices current = prices_db(conn);
    auto user = current.find(model);
    // Points into current, which must outlive the loop below. Null makes apply_price fall back to
    // the quote.
    const ModelPrice* price = user == current.end() ? nullptr : &user->second;
    auto quote = quote_for(conn, model, list.get());
    auto select = conn.prepare(fmt::format("SELECT {} FROM usage WHERE model = ?1", kColumns));
    if (!select) return std::unexpected(store::db_err(select.error()));
    if (auto bound = select->bind(1, model); !bound)
      return std::unexpected(store::db_err(bound.error()));
    // All rows are in memory before the first insert, so the table is not changed while it is
    // being read.
    auto records = rows(*select);
    if (!records) return std::unexpected(records.error());
    for (UsageRecord& record : *records) {
      // Local and reported costs stand. Costs computed earlier are worked out again, which is how
      // a removed price loses its effect.
      if (record.cost_source == CostSource::Local || record.cost_source == CostSource::Reported)
        continue;
      apply_price(record, price, quote);
      if (auto written = insert(conn, record); !written) return std::unexpected(written.error());
    }
    return to_json(price_rows_db_with(conn, list.get()));
  });
}

CommandResult set_lookup_command(state::AppState& app, bool enabled) {
  auto database = app_db(app);
  if (!database) return std::unexpected(database.error());
  Json rows;
  {
    // The inner block releases the lock before it is taken again further down.
    auto db = (*database)->lock();
    auto written = store::write_transaction(
        *db, [&](store::sqlite::Connection& conn) -> std::expected<void, std::string> {
          if (auto set = store::set_setting_db(conn, kLookupKey, Json(enabled)); !set) return set;
          // Read after the setting is written, so it follows the new value and is null once the
          // lookup is switched off.
          auto list = list_if_enabled_db(conn, app.data_dir);
          // Switching off reprices nothing: costs already taken from the list stay.
          if (enabled) {
            if (auto repriced = reprice_unpriced_db(conn, list.get()); !repriced)
              return std::unexpected(repriced.error());
          }
          rows = to_json(price_rows_db_with(conn, list.get()));
          return {};
        });
    if (!written) return std::unexpected(written.error());
  }
  if (enabled) {
    // The lock is dropped again before the fetch starts. The reply was built earlier, so it does
    // not hold prices that this fetch brings.
    bool fetchable = false;
    {
      auto db = (*database)->lock();
      fetchable = fetchable_unpriced(*db);
    }
    if (fetchable) fetch_openrouter(app);
  }
  return rows;
}

} // namespace usage
