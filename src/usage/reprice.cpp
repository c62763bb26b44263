#include "usage/reprice.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <span>

#include <sqlite3.h>

#include "store/db.h"
#include "usage/prices.h"
#include "usage/usage.h"

namespace usage {
namespace {

// Rows written per transaction: readers and the application's own writes
// wait for one batch at most, and a pass costs one commit per batch.
constexpr std::size_t kBatch = 5'000;

// An unpriced row as read, with the row's own key in the table.
struct Read {
  UsageRecord record;
  std::int64_t rowid = 0;
};

// Writes a repriced row's price back to the row it was read from, unless
// another writer priced or replaced it meanwhile; the other columns are as
// recorded, so the row ends as `insert` would leave it. Answers whether it
// was written.
std::expected<bool, std::string> write_price(store::sqlite::Connection& db, const Read& read) {
  auto statement = db.cached("UPDATE usage SET cost = ?2, cost_source = ?3, price_as_of = ?4 "
                             "WHERE rowid = ?1 AND cost_source = 'unpriced'");
  if (!statement) return std::unexpected(store::db_err(statement.error()));
  const UsageRecord& r = read.record;
  if (auto bound = statement->bind_all(read.rowid, r.cost, to_text(r.cost_source), r.price_as_of);
      !bound)
    return std::unexpected(store::db_err(bound.error()));
  if (auto ran = statement->run(); !ran) return std::unexpected(store::db_err(ran.error()));
  return db.changes() > 0;
}

// Writes `rows` in one transaction of its own, or inside the caller's when
// one is open on the connection; answers how many were written.
std::expected<std::uint64_t, std::string> write_batch(store::sqlite::Connection& db,
                                                      std::span<const Read> rows) {
  std::optional<store::sqlite::Transaction> own;
  if (sqlite3_get_autocommit(db.handle()) != 0) {
    auto begun = store::sqlite::Transaction::begin(db, store::sqlite::Transaction::Kind::Immediate);
    if (!begun) return std::unexpected(store::db_err(begun.error()));
    own.emplace(std::move(*begun));
  }
  std::uint64_t count = 0;
  for (const Read& read : rows) {
    auto written = write_price(db, read);
    if (!written) return std::unexpected(written.error()); // the batch rolls back
    count += *written;
  }
  if (own)
    if (auto committed = own->commit(); !committed)
      return std::unexpected(store::db_err(committed.error()));
  return count;
}

} // namespace

std::expected<std::uint64_t, std::string> reprice_unpriced_db(store::sqlite::Connection& db,
                                                              const pricing::OrCache* list) {
  const UserPrices prices = prices_db(db);
  // Only what pricing reads: the price goes back to the row it came from,
  // whose other columns stay as recorded.
  std::vector<Read> unpriced;
  {
    auto select = db.prepare("SELECT rowid, model, input, output, cached FROM usage "
                             "WHERE cost_source = 'unpriced'");
    if (!select) return std::unexpected(store::db_err(select.error()));
    for (;;) {
      auto step = select->step();
      if (!step) return std::unexpected(store::db_err(step.error()));
      if (!*step) break;
      Read read;
      auto rowid = select->int64(0);
      auto model = select->text(1);
      if (!rowid || !model)
        return std::unexpected(store::db_err(!rowid ? rowid.error() : model.error()));
      read.rowid = *rowid;
      read.record.model = std::move(*model);
      for (auto [column, out] :
           {std::pair{2, &read.record.input}, {3, &read.record.output}, {4, &read.record.cached}}) {
        auto value = select->int64(column);
        if (!value) return std::unexpected(store::db_err(value.error()));
        *out = read_count(*value);
      }
      unpriced.push_back(std::move(read));
    }
  }
  std::map<std::string, std::optional<pricing::Quote>, std::less<>> memo;
  // The priced rows move to the front, in the order read.
  std::size_t priced = 0;
  for (Read& read : unpriced) {
    UsageRecord& record = read.record;
    auto known = memo.find(record.model);
    if (known == memo.end())
      known = memo.emplace(record.model, quote_for(db, record.model, list)).first;
    auto price = prices.find(record.model);
    if (price == prices.end() && !known->second) continue;
    apply_price(record, price == prices.end() ? nullptr : &price->second, known->second);
    if (&read != &unpriced[priced]) unpriced[priced] = std::move(read);
    ++priced;
  }
  std::uint64_t count = 0;
  for (std::size_t at = 0; at < priced; at += kBatch) {
    const std::size_t n = std::min(kBatch, priced - at);
    auto written = write_batch(db, std::span<const Read>(unpriced).subspan(at, n));
    if (!written) return std::unexpected(written.error());
    count += *written;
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
