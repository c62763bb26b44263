/*
 * Adds recorded usage up into totals for today, the week since Monday, the last fourteen days and,
 * per model, the last seven days counted back from now. `summary_db` builds a calendar, feeds the
 * hourly groups of `usage_hours` to the builders of a `Tally`, then reads single `usage` rows for
 * the one hour that the seven-day start cuts through. A builder is finished once, after its adds,
 * to derive the token sum, the estimate note and the label. `Totals::from_rows` runs plain rows
 * through the same builder, and the `to_json` functions turn the results into JSON.
 */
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
  // 0.0042 shows as "$0.0042" and 1.5 as "$1.50": amounts under a cent need the extra decimals to
  // stay visible.
  return amount >= 0.01 ? fmt::format("${:.2f}", amount) : fmt::format("${:.4f}", amount);
}

std::string token_text(std::uint64_t tokens) {
  if (tokens >= 1'000'000) return fmt::format("{:.1f}M", static_cast<double>(tokens) / 1e6);
  if (tokens >= 1'000) return fmt::format("{:.1f}k", static_cast<double>(tokens) / 1e3);
  return fmt::format("{}", tokens);
}

using Days = std::chrono::sys_days;

// The zero padding makes text order equal date order, which the string comparisons in `place_of`
// rely on.
std::string date_text(Days day) {
  std::chrono::year_month_day ymd(day);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

Days local_day(LocalNow now) {
  // Shifts to local time, then rounds down to a whole day, since plain division rounds toward
  // zero. A local time of -1 divides to 0 with remainder -1, giving day -1, 1969-12-31.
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
  // API-equivalent amounts are kept apart from `cost` and return early, so they do not count as
  // estimated or appear in the note.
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

// Applies the same rules as the single-row `add` to many rows at once; the two must stay in step,
// because `summary_db` feeds both kinds into the same model builders.
void TotalsBuilder::add(const Group& g) {
  totals_.calls += g.calls;
  totals_.input += g.input;
  totals_.output += g.output;
  if (g.source == CostSource::Unpriced) {
    totals_.unpriced += g.calls;
    return;
  }
  if (g.priced == 0) return;
  if (g.api_equivalent) {
    totals_.api_equivalent += g.cost;
    return;
  }
  totals_.cost += g.cost;
  std::string_view list;
  if (g.source == CostSource::Listed) list = kListPrices;
  if (g.source == CostSource::Openrouter) list = kOpenRouterPrices;
  if (list.empty()) return;
  // Counts `priced`, not `calls`: a group of 5 calls with 4 priced adds 5 to the calls but 4 to
  // the estimates and the note.
  totals_.estimated += g.priced;
  for (Note& note : notes_)
    if (note.list == list && note.date == g.price_as_of) {
      note.calls += g.priced;
      return;
    }
  notes_.push_back(Note{.list = list, .date = std::string(g.price_as_of), .calls = g.priced});
}

// Consumes the builder: the totals are moved out, so it can be called only on an rvalue and the
// builder should not be reused.
Totals TotalsBuilder::finish() && {
  totals_.tokens = totals_.input + totals_.output;
  // Sorting makes the note independent of the order rows arrived in. Comparison is by bytes, so
  // "OpenRouter prices" comes before "list prices".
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
  // The cost is left out when it is zero and something else explains that, either unpriced calls
  // or an API-equivalent amount. An empty total gives "$0 · 0 tok"; cost 1.5 with estimates,
  // 12,300 tokens and an unpriced call gives "≈$1.50 · 12.3k tok · price not set".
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
  // The offset is the one in force at `now`, in seconds east of UTC, daylight saving included.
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

// ISO weekdays run from Monday 1 to Sunday 7, so on a Wednesday Monday is 3 - 1 = 2 days back, and
// on a Monday it is today. The cutoff is an instant 604,800 seconds ago, not a day boundary, which
// is why the seven days can start inside an hour.
Calendar calendar(LocalNow now) {
  const Days today = local_day(now);
  const std::chrono::weekday weekday(today);
  Calendar out{.today = date_text(today),
               .monday = date_text(today - std::chrono::days(weekday.iso_encoding() - 1)),
               .cutoff = now.unix - 7 * kDay,
               .first = date_text(today - std::chrono::days(35))};
  // Counting down from 13 gives ascending dates ending with today, the order `place_of` needs for
  // its binary search.
  for (int i = 13; i >= 0; --i)
    out.days.push_back(date_text(today - std::chrono::days(i)));
  return out;
}

constexpr std::int64_t kHour = 3600;

// Rounds down for a positive `b`, where plain division rounds toward zero: -1 over 3600 gives -1,
// not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - (a % b < 0 ? 1 : 0);
}

// Whether a day is today, in this week, and its place in `days`.
struct DayPlace {
  bool today, week;
  std::optional<std::size_t> slot;
};

// The week has no upper bound, so a day after today counts for the week but gets no slot.
DayPlace place_of(std::string_view day, const Calendar& calendar) {
  auto slot = std::lower_bound(calendar.days.begin(), calendar.days.end(), day);
  return {.today = day == calendar.today,
          .week = day >= calendar.monday,
          .slot = slot != calendar.days.end() && *slot == day
                      ? std::optional<std::size_t>(slot - calendar.days.begin())
                      : std::nullopt};
}

// Orders (provider, model) pairs of strings and of views alike, by their texts.
struct PairLess {
  using is_transparent = void;
  // Comparing as views, together with `is_transparent`, lets `Tally::model` search with views and
  // build strings only for a new key.
  template <class A, class B> bool operator()(const A& a, const B& b) const {
    return std::pair<std::string_view, std::string_view>(a.first, a.second) <
           std::pair<std::string_view, std::string_view>(b.first, b.second);
  }
};

// The totals each group or row adds to.
struct Tally {
  // `days` runs parallel to `Calendar::days`, so a slot from `place_of` indexes it directly; it
  // must be resized before groups are added.
  TotalsBuilder today, week;
  std::vector<TotalsBuilder> days;
  // (provider, model) -> totals, in ascending text order
  std::map<std::pair<std::string, std::string>, TotalsBuilder, PairLess> models;

  TotalsBuilder& model(std::string_view provider, std::string_view model);
  Summary finish(std::vector<std::string> day_texts) &&;
};

TotalsBuilder& Tally::model(std::string_view provider, std::string_view name) {
  auto found = models.find(std::pair(provider, name));
  if (found == models.end())
    found =
        models.emplace(std::pair(std::string(provider), std::string(name)), TotalsBuilder{}).first;
  return found->second;
}

// Models by what they cost, then by their tokens; the days oldest first.
Summary Tally::finish(std::vector<std::string> day_texts) && {
  Summary summary{.today = std::move(today).finish(), .week = std::move(week).finish()};
  for (auto& [key, builder] : models)
    summary.models.push_back(ModelRow{
        .provider = key.first, .model = key.second, .totals = std::move(builder).finish()});
  // The models come out of the map in provider and model order, and the stable sort keeps that
  // order between equals.
  std::stable_sort(summary.models.begin(), summary.models.end(),
                   [](const ModelRow& a, const ModelRow& b) {
                     // Both kinds of cost count for the rank, so a model with 3 API-equivalent
                     // dollars comes before one with a cost of 2.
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

using Statement = store::sqlite::Statement;

// Reads the columns from `first` on as the totals use them: input, output,
// cost (absent when NULL), cost source, API-equivalent flag, price date.
struct Columns {
  std::uint64_t input = 0, output = 0;
  std::optional<double> cost;
  CostSource source = CostSource::Unpriced;
  bool api_equivalent = false;
  std::string_view price_as_of;
};

// Expects six columns in a fixed order: with `first` 5, input is 5, output 6, cost 7, source 8,
// flag 9 and price date 10. Both SELECT lists must keep this order.
std::expected<Columns, std::string> read_columns(const Statement& s, int first) {
  auto input = s.int64(first);
  auto output = s.int64(first + 1);
  auto source = s.text_view(first + 3);
  auto flag = s.int64(first + 4);
  auto price_as_of = s.text_view(first + 5);
  for (const std::string* error :
       {input ? nullptr : &input.error(), output ? nullptr : &output.error(),
        source ? nullptr : &source.error(), flag ? nullptr : &flag.error(),
        price_as_of ? nullptr : &price_as_of.error()})
    if (error) return std::unexpected(store::db_err(*error));
  Columns out{.input = read_count(*input),
              .output = read_count(*output),
              .source = parse_cost_source(*source),
              .api_equivalent = *flag != 0,
              .price_as_of = *price_as_of};
  // NULL leaves the cost absent, which is different from a stored 0: the single-row `add` skips
  // the first and takes the second as a known price.
  if (s.column_type(first + 2) != store::sqlite::ColumnType::Null) {
    auto real = s.real(first + 2);
    if (!real) return std::unexpected(store::db_err(real.error()));
    out.cost = *real;
  }
  return out;
}

// Steps through a prepared and bound statement, handing each row to `row`.
template <class Row> std::expected<void, std::string> each_row(Statement& s, Row row) {
  for (;;) {
    auto step = s.step();
    if (!step) return std::unexpected(store::db_err(step.error()));
    if (!*step) return {};
    if (auto done = row(); !done) return done;
  }
}

// Adds every hour group of the covered days. The hours from `whole` on lie
// wholly in the last seven days and count for the models too; the days that
// hold groups of the hour the seven days start in are kept in `edge_days`.
std::expected<void, std::string> add_groups(store::sqlite::Connection& db, const Calendar& calendar,
                                            std::int64_t edge, std::int64_t whole, Tally& tally,
                                            std::vector<std::string>& edge_days) {
  auto select =
      db.prepare("SELECT day, hour, provider, model, calls, input, output, cost, cost_source, "
                 "api_equivalent, price_as_of, priced FROM usage_hours WHERE day >= ?1");
  if (!select) return std::unexpected(store::db_err(select.error()));
  if (auto bound = select->bind(1, calendar.first); !bound)
    return std::unexpected(store::db_err(bound.error()));
  std::string last_day;
  DayPlace place{};
  return each_row(*select, [&]() -> std::expected<void, std::string> {
    auto day = select->text_view(0);
    auto hour = select->int64(1);
    auto provider = select->text_view(2);
    auto model = select->text_view(3);
    auto calls = select->int64(4);
    auto priced = select->int64(11);
    for (const std::string* error :
         {day ? nullptr : &day.error(), hour ? nullptr : &hour.error(),
          provider ? nullptr : &provider.error(), model ? nullptr : &model.error(),
          calls ? nullptr : &calls.error(), priced ? nullptr : &priced.error()})
      if (error) return std::unexpected(store::db_err(*error));
    auto columns = read_columns(*select, 5);
    if (!columns) return std::unexpected(columns.error());
    // The day is placed again only when it differs from the previous row's, so the result holds
    // for rows in any order.
    if (*day != last_day) {
      last_day.assign(*day);
      place = place_of(last_day, calendar);
    }
    const TotalsBuilder::Group group{.calls = read_count(*calls),
                                     .input = columns->input,
                                     .output = columns->output,
                                     .cost = columns->cost.value_or(0),
                                     .priced = read_count(*priced),
                                     .source = columns->source,
                                     .api_equivalent = columns->api_equivalent,
                                     .price_as_of = columns->price_as_of};
    if (place.today) tally.today.add(group);
    if (place.week) tally.week.add(group);
    if (place.slot) tally.days[*place.slot].add(group);
    // Groups of the edge hour are not added to a model, because part of that hour lies before the
    // cutoff; only their day is noted. When the cutoff falls on a full hour, `whole` equals `edge`
    // and no day is noted.
    if (*hour >= whole)
      tally.model(*provider, *model).add(group);
    else if (*hour == edge &&
             std::find(edge_days.begin(), edge_days.end(), last_day) == edge_days.end())
      edge_days.push_back(last_day);
    return {};
  });
}

// Adds to the models the rows of the hour the seven days start in, from the
// start on.
std::expected<void, std::string> add_edge_rows(store::sqlite::Connection& db,
                                               const std::vector<std::string>& days,
                                               std::int64_t cutoff, std::int64_t end,
                                               Tally& tally) {
  auto select =
      db.prepare("SELECT provider, model, input, output, cost, cost_source, api_equivalent, "
                 "price_as_of FROM usage WHERE day = ?1 AND at >= ?2 AND at < ?3");
  if (!select) return std::unexpected(store::db_err(select.error()));
  // Each day must appear once in `days`, or its rows would be added twice. One hour can touch two
  // days where local midnight falls inside it, as with half-hour offsets.
  for (const std::string& day : days) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    select->reset();
    if (auto bound = select->bind_all(day, cutoff, end); !bound)
      return std::unexpected(store::db_err(bound.error()));
    auto done = each_row(*select, [&]() -> std::expected<void, std::string> {
      auto provider = select->text_view(0);
      auto model = select->text_view(1);
      if (!provider) return std::unexpected(store::db_err(provider.error()));
      if (!model) return std::unexpected(store::db_err(model.error()));
      auto c = read_columns(*select, 2);
      if (!c) return std::unexpected(c.error());
      tally.model(*provider, *model)
          .add(c->input, c->output, c->cost, c->source, c->api_equivalent, c->price_as_of);
      return {};
    });
    if (!done) return done;
  }
  return {};
}

} // namespace

std::expected<Summary, std::string> summary_db(store::sqlite::Connection& db, LocalNow now) {
  Calendar days = calendar(now);
  Tally tally;
  tally.days.resize(days.days.size());
  const std::int64_t edge = floor_div(days.cutoff, kHour);
  // A cutoff of 9,000 gives edge 2 and whole 3, so hour groups count from 10,800 on and single
  // rows fill 9,000 up to 10,800. A cutoff of 7,200 gives 2 for both, and no single rows are
  // needed.
  const std::int64_t whole = days.cutoff % kHour == 0 ? edge : edge + 1;
  std::vector<std::string> edge_days;
  if (auto added = add_groups(db, days, edge, whole, tally, edge_days); !added)
    return std::unexpected(added.error());
  if (auto added = add_edge_rows(db, edge_days, days.cutoff, whole * kHour, tally); !added)
    return std::unexpected(added.error());
  return std::move(tally).finish(std::move(days.days));
}

} // namespace usage
