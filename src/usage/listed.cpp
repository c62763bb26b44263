/*
 * Keeps the prices that providers list for their models and serves them as quotes. note_listing
 * stores a batch under today's date and reprices unpriced rows, and listed_quote reads one model
 * back. read_listing_soon runs the installed reader in the background, at most once at a time per
 * provider, using the mutex-guarded slot that set_listing_reader fills.
 */
#include "usage/listed.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/state.h"
#include "store/db.h"
#include "usage/prices.h"
#include "usage/reprice.h"

namespace usage {
namespace {

// The caller holds the database lock. If a model occurs twice in the batch, the later price wins,
// since each row updates the one stored under the same model.
std::expected<void, std::string> store_listing(store::sqlite::Connection& db,
                                               std::span<const ListedPrice> prices,
                                               const std::string& day,
                                               const pricing::OrCache* list) {
  auto transaction =
      store::sqlite::Transaction::begin(db, store::sqlite::Transaction::Kind::Immediate);
  if (!transaction) return std::unexpected(store::db_err(transaction.error()));
  auto upsert =
      db.cached("INSERT INTO listed_prices(model, input, output, as_of) VALUES (?1,?2,?3,?4)"
                " ON CONFLICT(model) DO UPDATE SET input = excluded.input,"
                " output = excluded.output, as_of = excluded.as_of");
  if (!upsert) return std::unexpected(store::db_err(upsert.error()));
  for (const ListedPrice& price : prices) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
    // round starts with a reset.
    upsert->reset();
    if (auto bound = upsert->bind_all(price.model, price.input, price.output, day); !bound)
      return std::unexpected(store::db_err(bound.error()));
    if (auto ran = upsert->run(); !ran) return std::unexpected(store::db_err(ran.error()));
  }
  if (auto committed = transaction->commit(); !committed)
    return std::unexpected(store::db_err(committed.error()));
  // Repricing runs after the commit, so the new prices stay stored even when it fails.
  if (auto repriced = reprice_unpriced_db(db, list); !repriced)
    return std::unexpected(std::move(repriced.error()));
  return {};
}

struct ReaderSlot {
  std::mutex mutex;
  ListingReader reader;
  Spawner spawner;
  std::set<std::string, std::less<>> reading; // provider ids read now
};

ReaderSlot& reader_slot() {
  static ReaderSlot slot;
  return slot;
}

} // namespace

void set_listing_reader(ListingReader reader, Spawner spawner) {
  ReaderSlot& slot = reader_slot();
  std::lock_guard lock(slot.mutex);
  slot.reader = std::move(reader);
  slot.spawner = std::move(spawner);
}

bool has_listing(store::sqlite::Connection& db, std::string_view provider_id) {
  // Comparing the leading characters, instead of using LIKE, keeps % and _ in a provider id
  // literal. For provider "ab" the prefix is "ab::", four characters long: "ab::m" matches, while
  // "abc::m" yields "abc:" and does not.
  auto select = db.cached("SELECT 1 FROM listed_prices WHERE substr(model, 1, length(?1)) = ?1");
  const std::string prefix = fmt::format("{}::", provider_id);
  // A failed query reads as no listing, so the caller cannot tell the two apart.
  if (!select || !select->bind_all(prefix)) return false;
  auto step = select->step();
  return step && *step;
}

void read_listing_soon(state::AppState& app, std::string provider_id) {
  ReaderSlot& slot = reader_slot();
  ListingReader reader;
  Spawner spawner;
  {
    std::lock_guard lock(slot.mutex);
    // The id is inserted last, once a reader and a spawner are known to exist; a failed insert
    // means this provider is already being read.
    if (!slot.reader || !slot.spawner || !slot.reading.insert(provider_id).second) return;
    reader = slot.reader;
    spawner = slot.spawner;
  }
  // The task holds what a read uses, so it may outlive the caller's state.
  auto own = std::make_shared<state::AppState>();
  // These three fields are the ones copied; the rest of the reader's state keeps its default
  // values. The database is shared with the application, so its lock still matters.
  own->data_dir = app.data_dir;
  own->db = app.db;
  own->http = app.http;
  // The slot's mutex is taken again here, which is why the spawner must be called after the block
  // above has released it.
  auto done = [provider_id] {
    ReaderSlot& slot = reader_slot();
    std::lock_guard lock(slot.mutex);
    slot.reading.erase(provider_id);
  };
  const bool started = spawner([own, reader, provider_id, done] {
    reader(*own, provider_id);
    done();
  });
  // A task that never started cannot remove its id, and leaving it in the set would block later
  // reads of this provider.
  if (!started) done();
}

void note_listing(state::AppState& app, std::span<const ListedPrice> prices) {
  if (prices.empty() || !app.db) return;
  const std::string day = pricing::local_date(static_cast<std::int64_t>(std::time(nullptr)));
  // The lock is held through both storing and repricing, so other users of this connection wait
  // until both are finished.
  auto db = app.db->lock();
  auto list = list_if_enabled_db(*db, app.data_dir);
  if (auto stored = store_listing(*db, prices, day, list.get()); !stored)
    std::fputs(
        fmt::format("[corvanthis] keeping listed prices failed: {}\n", stored.error()).c_str(),
        stderr);
}

// No result means either that the model has no listed price or that the read failed; a value that
// cannot be read drops the whole quote.
std::optional<pricing::Quote> listed_quote(store::sqlite::Connection& db, std::string_view model) {
  auto select = db.cached("SELECT input, output, as_of FROM listed_prices WHERE model = ?1");
  if (!select || !select->bind_all(model)) return std::nullopt;
  auto step = select->step();
  if (!step || !*step) return std::nullopt;
  auto input = select->real(0);
  auto output = select->real(1);
  auto as_of = select->text(2);
  if (!input || !output || !as_of) return std::nullopt;
  return pricing::Quote{.input = *input, .output = *output, .as_of = std::move(*as_of)};
}

} // namespace usage
