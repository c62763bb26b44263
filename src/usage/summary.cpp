#include "usage/summary.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <optional>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "store/db.h"

namespace usage {
namespace {

constexpr std::string_view kListPrices = "list prices";
constexpr std::string_view kOpenRouterPrices = "OpenRouter prices";
constexpr std::int64_t kDay = 86'400;

std::string money(double amount) {
  if (amount == 0) return "$0";
  // Four decimals would show a real cost as "$0.0000".
  if (amount > 0 && amount < 0.00005) return "<$0.0001";
  return amount >= 0.01 ? fmt::format("${:.2f}", amount) : fmt::format("${:.4f}", amount);
}

std::string token_text(std::uint64_t tokens) {
  if (tokens >= 1'000'000) return fmt::format("{:.1f}M", static_cast<double>(tokens) / 1e6);
  if (tokens >= 1'000) return fmt::format("{:.1f}k", static_cast<double>(tokens) / 1e3);
  return fmt::format("{}", tokens);
}

using Days = std::chrono::sys_days;

std::string date_text(Days day) {
  std::chrono::year_month_day ymd(day);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

Days local_day(LocalNow now) {
  std::int64_t local = now.unix + now.utc_offset;
  std::int64_t days = local / kDay - (local % kDay < 0 ? 1 : 0);
  return Days(std::chrono::days(days));
}

} // namespace

void TotalsBuilder::add(std::uint64_t input, std::uint64_t output, std::optional<double> cost,
                        CostSource source, bool api_equivalent, std::string_view price_as_of) {
  totals_.calls += 1;
  totals_.input += input;
  totals_.output += output;
  if (source == CostSource::Unpriced) {
    totals_.unpriced += 1;
    return;
  }
  if (!cost) return;
  if (api_equivalent) {
    totals_.api_equivalent += *cost;
    return;
  }
  totals_.cost += *cost;
  std::string_view list;
  if (source == CostSource::Listed) list = kListPrices;
  if (source == CostSource::Openrouter) list = kOpenRouterPrices;
  if (list.empty()) return;
  totals_.estimated += 1;
  for (Note& note : notes_)
    if (note.list == list && note.date == price_as_of) {
      ++note.calls;
      return;
    }
  notes_.push_back(Note{.list = list, .date = std::string(price_as_of), .calls = 1});
}

Totals TotalsBuilder::finish() && {
  totals_.tokens = totals_.input + totals_.output;
  std::sort(notes_.begin(), notes_.end(), [](const Note& a, const Note& b) {
    return std::tie(a.list, a.date) < std::tie(b.list, b.date);
  });
  std::string note;
  for (const Note& entry : notes_) {
    if (!note.empty()) note += "; ";
    note += fmt::format("{} call{} at {} as of {}", entry.calls, entry.calls == 1 ? "" : "s",
                        entry.list, entry.date);
  }
  totals_.estimate_note = std::move(note);
  totals_.label = Totals::make_label(totals_);
  return std::move(totals_);
}

Totals Totals::from_rows(std::span<const UsageRecord> rows) {
  TotalsBuilder builder;
  for (const UsageRecord& row : rows)
    builder.add(row);
  return std::move(builder).finish();
}

std::string Totals::make_label(const Totals& t) {
  std::vector<std::string> parts;
  if (t.cost > 0 || (t.unpriced == 0 && t.api_equivalent == 0))
    parts.push_back(t.estimated > 0 ? fmt::format("≈{}", money(t.cost)) : money(t.cost));
  if (t.api_equivalent > 0)
    parts.push_back(fmt::format("{} API-equivalent", money(t.api_equivalent)));
  parts.push_back(fmt::format("{} tok", token_text(t.tokens)));
  if (t.unpriced > 0) parts.push_back("price not set");
  return fmt::format("{}", fmt::join(parts, " · "));
}

Json to_json(const Totals& t) {
  return Json{{"input", t.input},
              {"output", t.output},
              {"tokens", t.tokens},
              {"calls", t.calls},
              {"cost", t.cost},
              {"unpriced", t.unpriced},
              {"api_equivalent", t.api_equivalent},
              {"estimated", t.estimated},
              {"estimate_note", t.estimate_note},
              {"label", t.label}};
}

Json to_json(const Summary& summary) {
  Json models = Json::array();
  for (const ModelRow& row : summary.models)
    models.push_back(
        Json{{"provider", row.provider}, {"model", row.model}, {"totals", to_json(row.totals)}});
  Json days = Json::array();
  for (const DayRow& row : summary.days)
    days.push_back(Json{{"day", row.day}, {"totals", to_json(row.totals)}});
  return Json{{"today", to_json(summary.today)},
              {"week", to_json(summary.week)},
              {"models", std::move(models)},
              {"days", std::move(days)}};
}

LocalNow local_now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return LocalNow{.unix = static_cast<std::int64_t>(now), .utc_offset = local.tm_gmtoff};
}

namespace {

// The days a summary covers, from the local date of `now`.
struct Calendar {
  std::string today;
  std::string monday;
  std::int64_t cutoff = 0;       // the start of the last seven days, for the models
  std::vector<std::string> days; // the last fourteen, oldest first
  std::string first;             // the oldest day a row is read for
};

Calendar calendar(LocalNow now) {
  const Days today = local_day(now);
  const std::chrono::weekday weekday(today);
  Calendar out{.today = date_text(today),
               .monday = date_text(today - std::chrono::days(weekday.iso_encoding() - 1)),
               .cutoff = now.unix - 7 * kDay,
               .first = date_text(today - std::chrono::days(35))};
  for (int i = 13; i >= 0; --i)
    out.days.push_back(date_text(today - std::chrono::days(i)));
  return out;
}

// Texts that repeat across rows are kept once and referred to by index.
struct Interned {
  std::unordered_map<std::string, std::uint32_t> ids;
  std::vector<std::string> texts;
  std::uint32_t last = 0;
  std::uint32_t id(std::string_view text) {
    if (!texts.empty() && texts[last] == text) return last; // rows come in runs
    auto found = ids.find(std::string(text));
    if (found == ids.end()) {
      found = ids.emplace(std::string(text), static_cast<std::uint32_t>(texts.size())).first;
      texts.emplace_back(text);
    }
    return last = found->second;
  }
};

struct Entry {
  std::int64_t at;
  std::uint64_t input, output;
  std::optional<double> cost;
  std::uint32_t day, provider, model, price_as_of;
  CostSource source;
  bool api_equivalent;
};

// The usage rows of the covered days, in time order.
struct Rows {
  Interned days, providers, models, dates;
  std::vector<Entry> entries;
  std::string last_source; // rows come in runs of one cost source too
  CostSource last_cost_source = parse_cost_source(last_source);

  std::expected<void, std::string> read(store::sqlite::Connection& db, const std::string& first);
  std::expected<void, std::string> add(const store::sqlite::Statement& select);
};

std::expected<void, std::string> Rows::read(store::sqlite::Connection& db,
                                            const std::string& first) {
  // Rows are read into compact entries and sorted by time here: an ORDER BY
  // would make SQLite copy every selected column into a temporary tree. Only
  // the columns the totals use are selected, and their texts read in place.
  auto select = db.prepare("SELECT at, day, provider, model, input, output, cost, cost_source, "
                           "api_equivalent, price_as_of FROM usage WHERE day >= ?1");
  if (!select) return std::unexpected(store::db_err(select.error()));
  if (auto bound = select->bind(1, first); !bound)
    return std::unexpected(store::db_err(bound.error()));
  for (;;) {
    auto step = select->step();
    if (!step) return std::unexpected(store::db_err(step.error()));
    if (!*step) break;
    if (auto added = add(*select); !added) return added;
  }
  // Rows usually come in time order already (the day index, then insertion).
  const auto by_time = [](const Entry& a, const Entry& b) { return a.at < b.at; };
  if (!std::is_sorted(entries.begin(), entries.end(), by_time))
    std::stable_sort(entries.begin(), entries.end(), by_time);
  return {};
}

// The row the statement stands on.
std::expected<void, std::string> Rows::add(const store::sqlite::Statement& select) {
  auto at = select.int64(0);
  auto day = select.text_view(1);
  auto provider = select.text_view(2);
  auto model = select.text_view(3);
  auto input = select.int64(4);
  auto output = select.int64(5);
  auto source = select.text_view(7);
  auto flag = select.int64(8);
  auto price_as_of = select.text_view(9);
  std::optional<double> cost;
  if (select.column_type(6) != store::sqlite::ColumnType::Null) {
    auto real = select.real(6);
    if (!real) return std::unexpected(store::db_err(real.error()));
    cost = *real;
  }
  for (const std::string* error :
       {at ? nullptr : &at.error(), day ? nullptr : &day.error(),
        provider ? nullptr : &provider.error(), model ? nullptr : &model.error(),
        input ? nullptr : &input.error(), output ? nullptr : &output.error(),
        source ? nullptr : &source.error(), flag ? nullptr : &flag.error(),
        price_as_of ? nullptr : &price_as_of.error()})
    if (error) return std::unexpected(store::db_err(*error));
  if (*source != last_source) {
    last_cost_source = parse_cost_source(*source);
    last_source.assign(*source);
  }
  entries.push_back(Entry{.at = *at,
                          .input = read_count(*input),
                          .output = read_count(*output),
                          .cost = cost,
                          .day = days.id(*day),
                          .provider = providers.id(*provider),
                          .model = models.id(*model),
                          .price_as_of = dates.id(*price_as_of),
                          .source = last_cost_source,
                          .api_equivalent = *flag != 0});
  return {};
}

// Per distinct day: whether it is today, in this week, and its place in `days`.
struct DayPlace {
  bool today, week;
  std::optional<std::size_t> slot;
};

std::vector<DayPlace> day_places(const Interned& days, const Calendar& calendar) {
  std::vector<DayPlace> places;
  for (const std::string& day : days.texts) {
    auto slot = std::lower_bound(calendar.days.begin(), calendar.days.end(), day);
    places.push_back({.today = day == calendar.today,
                      .week = day >= calendar.monday,
                      .slot = slot != calendar.days.end() && *slot == day
                                  ? std::optional<std::size_t>(slot - calendar.days.begin())
                                  : std::nullopt});
  }
  return places;
}

// The totals each row adds to.
struct Tally {
  TotalsBuilder today, week;
  std::vector<TotalsBuilder> days;
  // (provider, model) -> totals, in ascending text order
  std::map<std::pair<std::string_view, std::string_view>, TotalsBuilder> models;

  void count(const Rows& rows, const Calendar& calendar);
  Summary finish(std::vector<std::string> day_texts) &&;
};

void Tally::count(const Rows& rows, const Calendar& calendar) {
  days.resize(calendar.days.size());
  const std::vector<DayPlace> places = day_places(rows.days, calendar);
  std::unordered_map<std::uint64_t, TotalsBuilder*> model_slots;
  for (const Entry& e : rows.entries) {
    auto add = [&](TotalsBuilder& builder) {
      builder.add(e.input, e.output, e.cost, e.source, e.api_equivalent,
                  rows.dates.texts[e.price_as_of]);
    };
    const DayPlace& place = places[e.day];
    if (place.today) add(today);
    if (place.week) add(week);
    if (place.slot) add(days[*place.slot]);
    if (e.at >= calendar.cutoff) {
      const std::uint64_t key = (std::uint64_t{e.provider} << 32) | e.model;
      TotalsBuilder*& slot = model_slots[key];
      if (!slot) slot = &models[{rows.providers.texts[e.provider], rows.models.texts[e.model]}];
      add(*slot);
    }
  }
}

// Models by what they cost, then by their tokens; the days oldest first.
Summary Tally::finish(std::vector<std::string> day_texts) && {
  Summary summary{.today = std::move(today).finish(), .week = std::move(week).finish()};
  for (auto& [key, builder] : models)
    summary.models.push_back(ModelRow{.provider = std::string(key.first),
                                      .model = std::string(key.second),
                                      .totals = std::move(builder).finish()});
  std::stable_sort(summary.models.begin(), summary.models.end(),
                   [](const ModelRow& a, const ModelRow& b) {
                     double sa = a.totals.cost + a.totals.api_equivalent;
                     double sb = b.totals.cost + b.totals.api_equivalent;
                     if (!std::isnan(sa) && !std::isnan(sb) && sa != sb) return sa > sb;
                     return a.totals.tokens > b.totals.tokens;
                   });
  for (std::size_t i = 0; i < day_texts.size(); ++i)
    summary.days.push_back(
        DayRow{.day = std::move(day_texts[i]), .totals = std::move(days[i]).finish()});
  return summary;
}

} // namespace

std::expected<Summary, std::string> summary_db(store::sqlite::Connection& db, LocalNow now) {
  Calendar days = calendar(now);
  Rows rows;
  if (auto read = rows.read(db, days.first); !read) return std::unexpected(read.error());
  Tally tally;
  tally.count(rows, days);
  return std::move(tally).finish(std::move(days.days));
}

} // namespace usage
