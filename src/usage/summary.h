// Usage summaries: totals of today, of this week, per provider and model over
// the last seven days, and per day for the last fourteen days.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "store/sqlite.h"
#include "usage/pricing.h"
#include "usage/usage.h"

namespace usage {

// The aggregate of a set of usage rows.
struct Totals {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t tokens = 0;
  std::uint64_t calls = 0;
  double cost = 0;
  std::uint64_t unpriced = 0;
  double api_equivalent = 0;
  std::uint64_t estimated = 0;
  std::string estimate_note;
  std::string label;

  // The totals of the rows in the order given, note and label filled in.
  static Totals from_rows(std::span<const UsageRecord> rows);
  // "$1.50 · 12.3k tok" and the like, from the numeric fields.
  static std::string make_label(const Totals& totals);
};

Json to_json(const Totals& totals);

// Adds rows one at a time; `finish` fills in tokens, the note and the label.
class TotalsBuilder {
public:
  void add(const UsageRecord& row) {
    add(row.input, row.output, row.cost, row.cost_source, row.api_equivalent, row.price_as_of);
  }
  void add(std::uint64_t input, std::uint64_t output, std::optional<double> cost, CostSource source,
           bool api_equivalent, std::string_view price_as_of);
  // A group of rows alike in source, flag and price date: `cost` sums the
  // costs present, `priced` counts them.
  struct Group {
    std::uint64_t calls, input, output;
    double cost;
    std::uint64_t priced;
    CostSource source;
    bool api_equivalent;
    std::string_view price_as_of;
  };
  void add(const Group& group);
  Totals finish() &&;

private:
  Totals totals_;
  struct Note {
    std::string_view list; // price list name
    std::string date;
    std::uint64_t calls;
  };
  std::vector<Note> notes_; // a few entries at most
};

struct ModelRow {
  std::string provider;
  std::string model;
  Totals totals;
};

struct DayRow {
  std::string day;
  Totals totals;
};

struct Summary {
  Totals today;
  Totals week;
  std::vector<ModelRow> models;
  std::vector<DayRow> days; // 14, oldest first
};

Json to_json(const Summary& summary);

// A moment and the local calendar's offset from UTC at that moment.
struct LocalNow {
  std::int64_t unix = 0;       // Unix seconds
  std::int64_t utc_offset = 0; // seconds east of UTC
};

// The current time in the user's time zone.
LocalNow local_now();

// Shapes the last 35 local days from the per-hour totals (usage/hours.h) and,
// for the hour the seven days start in, its rows. Only reads; the caller holds
// the database lock for the whole call.
std::expected<Summary, std::string> summary_db(store::sqlite::Connection& db, LocalNow now);

} // namespace usage
