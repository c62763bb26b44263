#include "usage/reprice.h"

#include <fmt/format.h>

#include <map>
#include <optional>

#include "store/db.h"
#include "usage/prices.h"
#include "usage/usage.h"

namespace usage {

std::expected<std::uint64_t, std::string> reprice_unpriced_db(store::sqlite::Connection& db,
                                                              const pricing::OrCache* list) {
  const UserPrices prices = prices_db(db);
  std::vector<UsageRecord> unpriced;
  {
    auto select =
        db.prepare(fmt::format("SELECT {} FROM usage WHERE cost_source = 'unpriced'", kColumns));
    if (!select) return std::unexpected(store::db_err(select.error()));
    auto read = rows(*select);
    if (!read) return std::unexpected(read.error());
    unpriced = std::move(*read);
  }
  std::map<std::string, std::optional<pricing::Quote>, std::less<>> memo;
  std::uint64_t count = 0;
  for (UsageRecord& record : unpriced) {
    auto known = memo.find(record.model);
    if (known == memo.end())
      known = memo.emplace(record.model, quote_for(db, record.model, list)).first;
    auto price = prices.find(record.model);
    if (price == prices.end() && !known->second) continue;
    apply_price(record, price == prices.end() ? nullptr : &price->second, known->second);
    if (auto written = insert(db, record); !written) return std::unexpected(written.error());
    ++count;
  }
  return count;
}

bool fetchable_unpriced(store::sqlite::Connection& db) {
  auto select = db.prepare("SELECT DISTINCT model FROM usage WHERE cost_source = 'unpriced'");
  if (!select) return false;
  std::vector<std::string> models;
  for (;;) {
    auto step = select->step();
    if (!step || !*step) break;
    if (auto model = select->text(0)) models.push_back(std::move(*model));
  }
  for (const std::string& model : models) {
    auto key = provider_key_of(db, model);
    if (key && pricing::openrouter_prefix(key->key)) return true;
  }
  return false;
}

} // namespace usage
