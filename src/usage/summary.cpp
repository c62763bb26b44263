#include "usage/summary.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "store/db.h"

namespace usage {
namespace {

constexpr std::string_view kListPrices = "list prices";
constexpr std::string_view kOpenRouterPrices = "OpenRouter prices";
constexpr std::int64_t kDay = 86'400;

std::string money(double amount) {
  if (amount == 0) return "$0";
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

void TotalsBuilder::add(const UsageRecord& row) {
  totals_.calls += 1;
  totals_.input += row.input;
  totals_.output += row.output;
  if (row.cost_source == CostSource::Unpriced) {
    totals_.unpriced += 1;
    return;
  }
  if (!row.cost) return;
  if (row.api_equivalent) {
    totals_.api_equivalent += *row.cost;
    return;
  }
  totals_.cost += *row.cost;
  std::string_view list;
  if (row.cost_source == CostSource::Listed) list = kListPrices;
  if (row.cost_source == CostSource::Openrouter) list = kOpenRouterPrices;
  if (list.empty()) return;
  totals_.estimated += 1;
  auto key = std::pair{list, row.price_as_of};
  if (auto it = notes_.find(key); it != notes_.end())
    ++it->second;
  else
    notes_.emplace(std::move(key), 1);
}

Totals TotalsBuilder::finish() && {
  totals_.tokens = totals_.input + totals_.output;
  std::string note;
  for (const auto& [key, count] : notes_) {
    if (!note.empty()) note += "; ";
    note += fmt::format("{} call{} at {} as of {}", count, count == 1 ? "" : "s", key.first,
                        key.second);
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

std::expected<Summary, std::string> summary_db(store::sqlite::Connection& db, LocalNow now) {
  const Days today = local_day(now);
  const std::string today_text = date_text(today);
  const std::chrono::weekday weekday(today);
  const std::string monday_text = date_text(today - std::chrono::days(weekday.iso_encoding() - 1));
  const std::int64_t cutoff = now.unix - 7 * kDay;

  std::vector<std::string> day_texts;
  for (int i = 13; i >= 0; --i)
    day_texts.push_back(date_text(today - std::chrono::days(i)));

  auto select =
      db.prepare(fmt::format("SELECT {} FROM usage WHERE day >= ?1 ORDER BY at", kColumns));
  if (!select) return std::unexpected(store::db_err(select.error()));
  if (auto bound = select->bind(1, date_text(today - std::chrono::days(35))); !bound)
    return std::unexpected(store::db_err(bound.error()));

  TotalsBuilder today_totals, week_totals;
  std::vector<TotalsBuilder> day_totals(day_texts.size());
  // provider -> model -> totals, in ascending text order
  std::map<std::string, std::map<std::string, TotalsBuilder, std::less<>>, std::less<>>
      model_totals;
  for (;;) {
    auto step = select->step();
    if (!step) return std::unexpected(store::db_err(step.error()));
    if (!*step) break;
    auto record = row(*select);
    if (!record) return std::unexpected(store::db_err(record.error()));
    const UsageRecord& r = *record;
    if (r.day == today_text) today_totals.add(r);
    if (r.day >= monday_text) week_totals.add(r);
    if (r.at >= cutoff) {
      auto provider = model_totals.find(r.provider);
      if (provider == model_totals.end()) provider = model_totals.try_emplace(r.provider).first;
      auto model = provider->second.find(r.model);
      if (model == provider->second.end()) model = provider->second.try_emplace(r.model).first;
      model->second.add(r);
    }
    // The day texts are sorted, so a binary search finds the row's day.
    auto day = std::lower_bound(day_texts.begin(), day_texts.end(), r.day);
    if (day != day_texts.end() && *day == r.day) day_totals[day - day_texts.begin()].add(r);
  }

  Summary summary{.today = std::move(today_totals).finish(),
                  .week = std::move(week_totals).finish()};
  for (auto& [provider, models] : model_totals)
    for (auto& [model, builder] : models)
      summary.models.push_back(
          ModelRow{.provider = provider, .model = model, .totals = std::move(builder).finish()});
  std::stable_sort(summary.models.begin(), summary.models.end(),
                   [](const ModelRow& a, const ModelRow& b) {
                     double sa = a.totals.cost + a.totals.api_equivalent;
                     double sb = b.totals.cost + b.totals.api_equivalent;
                     if (!std::isnan(sa) && !std::isnan(sb) && sa != sb) return sa > sb;
                     return a.totals.tokens > b.totals.tokens;
                   });
  for (std::size_t i = 0; i < day_texts.size(); ++i)
    summary.days.push_back(
        DayRow{.day = std::move(day_texts[i]), .totals = std::move(day_totals[i]).finish()});
  return summary;
}

} // namespace usage
