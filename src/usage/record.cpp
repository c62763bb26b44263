/*
 * Turns model calls into priced usage rows. `record` prices and inserts under one hold of the
 * database lock, notes what an unpriced row still needs, and starts the listing read or the price
 * fetch only after the lock is released. `recorder` wraps it for callers that hold just the state
 * registry, and `record_call_cached` wraps it for model replies, whose counts `tokens_in_reply`
 * extracts. Failures end on standard error, so callers get no result to check.
 */
#include "usage/record.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "core/state.h"
#include "store/clock.h"
#include "store/db.h"
#include "store/settings.h"
#include "usage/fetch.h"
#include "usage/listed.h"
#include "usage/prices.h"
#include "usage/providers.h"
#include "usage/usage.h"

namespace usage {
namespace {

void report_failure(std::string_view cause) {
  std::fputs(fmt::format("[corvanthis] recording usage failed: {}\n", cause).c_str(), stderr);
}

// Gives none for a missing, non-integer or negative member. The unsigned form is tried first
// because a count above the signed 64-bit maximum would not survive being read as int64.
std::optional<std::uint64_t> count_of(const Json& object, std::string_view key) {
  auto member = object.find(key);
  if (member == object.end() || !member->is_number_integer()) return std::nullopt;
  if (member->is_number_unsigned()) return member->get<std::uint64_t>();
  std::int64_t value = member->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// Decides the cost fields of a new row.
void price_new(UsageRecord& row, std::optional<double> reported, bool local,
               store::sqlite::Connection& db, const pricing::OrCache* list) {
  if (local) {
    row.cost = 0.0;
    row.cost_source = CostSource::Local;
    return;
  }
  const UserPrices prices = prices_db(db);
  auto quote = quote_for(db, row.model, list);
  // A finite, non-negative reported cost beats user and list prices; NaN, infinity and negatives
  // fall through to them. The zero test turns -0.0 into 0.0.
  if (reported && std::isfinite(*reported) && *reported >= 0) {
    row.cost = *reported == 0 ? 0.0 : *reported;
    row.cost_source = CostSource::Reported;
    return;
  }
  auto price = prices.find(row.model);
  apply_price(row, price == prices.end() ? nullptr : &price->second, quote);
}

} // namespace

void record(state::AppState& app, NewUsage usage) {
  // A reported cost of 0 still counts as a cost, so such a call is recorded even with no tokens.
  if (usage.input == 0 && usage.output == 0 && !usage.cost) return;
  if (!app.db) {
    report_failure("the database is not open");
    return;
  }
  bool want_fetch = false;
  std::optional<std::string> want_listing; // a provider whose prices are not stored yet
  {
    auto db = app.db->lock();
    auto list = list_if_enabled_db(*db, app.data_dir);
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));

    // `cached` is capped at `input`, so 150 cached of 100 input tokens stores 100. Only the
    // strings are moved out of `usage`; `cost` and `local` are still read below.
    UsageRecord row{.id = store::new_uuid(),
                    .at = now,
                    .day = pricing::local_date(now),
                    .source = std::move(usage.source),
                    .provider = std::move(usage.provider),
                    .model = std::move(usage.model),
                    .input = usage.input,
                    .output = usage.output,
                    .api_equivalent = usage.api_equivalent && !usage.local,
                    .ref = std::move(usage.ref),
                    .cached = std::min(usage.cached, usage.input)};
    price_new(row, usage.cost, usage.local, *db, list.get());
    if (auto written = insert(*db, row); !written) {
      report_failure(written.error());
      return;
    }
    if (row.cost_source == CostSource::Unpriced) {
      // The provider id is a view into `row.model`, which dies with this block, so it is copied to
      // outlive it.
      if (auto reference = split_reference(row.model);
          reference && !has_listing(*db, reference->provider_id))
        want_listing = std::string(reference->provider_id);
      if (lookup_enabled_db(*db)) {
        auto key = provider_key_of(*db, row.model);
        want_fetch = key && pricing::openrouter_prefix(key->key);
      }
    }
  }
  // Off the caller's path; storing the listing prices this row too.
  if (want_listing) read_listing_soon(app, std::move(*want_listing));
  if (want_fetch) fetch_openrouter(app);
}

Recorder recorder(const state::StateRegistry& registry) {
  return [&registry](NewUsage usage) {
    state::AppState* app = registry.try_get<state::AppState>();
    if (!app) {
      report_failure("the application state is not ready");
      return;
    }
    record(*app, std::move(usage));
  };
}

std::optional<ReplyTokens> tokens_in_reply(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  // A `usage` object wins even when it holds no counts: missing ones become 0 and the top-level
  // eval counts are not tried.
  if (auto usage = reply.find("usage"); usage != reply.end() && usage->is_object()) {
    ReplyTokens tokens{.input = count_of(*usage, "prompt_tokens").value_or(0),
                       .output = count_of(*usage, "completion_tokens").value_or(0)};
    if (auto cost = usage->find("cost"); cost != usage->end() && cost->is_number())
      tokens.cost = cost->get<double>();
    return tokens;
  }
  auto prompt = count_of(reply, "prompt_eval_count");
  auto eval = count_of(reply, "eval_count");
  // Either count is enough: a lone eval count of 12 gives input 0 and output 12.
  if (eval) return ReplyTokens{.input = prompt.value_or(0), .output = *eval};
  if (prompt) return ReplyTokens{.input = *prompt, .output = 0};
  return std::nullopt;
}

void record_call_cached(state::AppState& app, std::string_view source, std::string_view model,
                        const ReplyTokens& tokens, std::uint64_t cached, std::string_view ref) {
  auto reference = split_reference(model);
  std::string provider = "Ollama";
  if (reference) {
    // The id stands in as the provider name unless a configuration with that id supplies its own.
    provider = std::string(reference->provider_id);
    std::optional<Json> setting;
    if (app.db) setting = store::setting(*app.db, kProvidersKey);
    if (auto providers = read_providers(setting))
      if (const types::ProviderConfig* entry = find_provider(*providers, reference->provider_id))
        provider = entry->name;
  }
  record(app, NewUsage{.cost = reference ? tokens.cost : std::nullopt,
                       .source = std::string(source),
                       .provider = std::move(provider),
                       .model = std::string(model),
                       .ref = std::string(ref),
                       .input = tokens.input,
                       .output = tokens.output,
                       .cached = cached,
                       .local = !reference});
}

} // namespace usage
