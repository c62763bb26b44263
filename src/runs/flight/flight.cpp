/*
 * Turns a run's event log into timeline steps and sets running totals of files, tokens and cost
 * beside them. `flight_in` takes the events from the live session or else the database, reads the
 * usage rows and hands both to `build`. There `walk_events` goes through the log once, opening
 * steps and completing earlier ones when their answers arrive, and notes the time and stage at
 * each event. `build` then fills in the running figures by binary search over two sorted lists,
 * and `add_totals` runs last because it needs the finished steps with their indexes.
 */
#include "runs/flight/flight.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "agent/registry.h"
#include "core/state.h"
#include "runs/load.h"
#include "runs/meter.h"
#include "store/clock.h"
#include "store/db.h"
#include "text/text.h"
#include "usage/by_ref.h"

namespace runs::flight {
namespace {

using types::AgentEvent;
using Time = std::chrono::system_clock::time_point;

constexpr std::size_t kDetailChars = 400;

// Tests whether a value is present, not what it is: an `ok` holding false is written as false, and
// an empty one as null, so the key stays in the output.
types::Json or_null(const auto& value) {
  return value ? types::Json(*value) : types::Json();
}

std::string cut(std::string_view text, std::size_t chars) {
  return std::string(text::first_chars(text, chars));
}

// The first 400 characters of the trimmed text.
std::string detail_of(std::string_view text) {
  return cut(text::trim(text), kDetailChars);
}
// Text of nothing but whitespace gives no detail at all rather than an empty string.
std::optional<std::string> detail_unless_empty(std::string_view text) {
  std::string detail = detail_of(text);
  if (detail.empty()) return std::nullopt;
  return detail;
}

// Milliseconds from `from` to `to`; 0 when either is unreadable or negative.
std::uint64_t millis_between(const std::optional<Time>& from, const std::optional<Time>& to) {
  // The order is checked before the cast, since a negative difference would wrap to a huge
  // unsigned number if the clock stepped back between two events.
  if (!from || !to || *to < *from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(*to - *from).count());
}

// The one test for whether a row's cost is added up, shared by the running sums and the totals so
// that the two agree.
bool counts(const usage::UsageRecord& row) {
  return row.cost && row.cost_source != usage::CostSource::Unpriced;
}

// A step in the making. `opened` and `completed` are positions in the event list, equal until a
// tool result moves `completed` forward.
struct Open {
  FlightStep step;
  std::size_t opened = 0;
  std::size_t completed = 0;
};

// The path an edit tool call of an external harness changed, when it names one.
std::optional<std::string> edited_path(const AgentEvent::ToolCall& call) {
  static const std::unordered_set<std::string_view> kEdits = {"Edit", "Write", "MultiEdit",
                                                              "file_change", "NotebookEdit"};
  if (!kEdits.contains(call.name) || !call.args.is_object()) return std::nullopt;
  // `path` is tried only when `file_path` is absent; a `file_path` that is not a string yields no
  // path.
  auto it = call.args.find("file_path");
  if (it == call.args.end()) it = call.args.find("path");
  if (it == call.args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The steps of a walk through the events, with each event's time and stage.
struct Walk {
  // `times` and `stages` hold one entry per event walked so far, so an event's position indexes
  // them directly; `open` has its own numbering, as some events add no step.
  std::vector<std::optional<Time>> times;
  std::vector<std::string> stages;
  std::vector<Open> open;
  std::optional<std::size_t> last_approval;
  // The deque holds positions in `open`, oldest first, because the same call id can occur more
  // than once.
  std::unordered_map<std::string, std::deque<std::size_t>> waiting; // tool steps by call id

  // The reference points into `open`, so use it before the next step is added.
  Open& add(std::size_t i, std::string kind, std::string label) {
    Open& step = open.emplace_back();
    step.step.kind = std::move(kind);
    step.step.label = std::move(label);
    step.opened = step.completed = i;
    return step;
  }
};

// Opens the step event `i` starts, or completes the one it answers.
void take(Walk& walk, std::size_t i, const AgentEvent& event) {
  if (const auto* text = std::get_if<AgentEvent::AssistantText>(&event)) {
    walk.add(i, "text", first_line(text->text, 80)).step.detail = detail_of(text->text);
  } else if (const auto* call = std::get_if<AgentEvent::ToolCall>(&event)) {
    walk.add(i, "tool", cut(text::trim(fmt::format("{} {}", call->name, call->summary)), 120));
    // Queued even if no result ever comes; such a step keeps `ok` and `duration_ms` empty.
    walk.waiting[call->call_id].push_back(walk.open.size() - 1);
  } else if (const auto* result = std::get_if<AgentEvent::ToolResult>(&event)) {
    // The earliest step of that call id still without an outcome.
    auto calls = walk.waiting.find(result->call_id);
    // A result that matches no waiting call is dropped and opens no step.
    if (calls == walk.waiting.end() || calls->second.empty()) return;
    auto it = walk.open.begin() + static_cast<std::ptrdiff_t>(calls->second.front());
    calls->second.pop_front();
    it->step.ok = result->ok;
    it->completed = i;
    // Reads the time of event `i` itself, so the caller must have pushed that time before calling.
    it->step.duration_ms = millis_between(walk.times[it->opened], walk.times[i]);
    it->step.detail =
        detail_unless_empty(text::trim(result->output).empty() ? result->summary : result->output);
  } else if (const auto* ask = std::get_if<AgentEvent::ApprovalRequest>(&event)) {
    walk.add(i, "approval", fmt::format("approval: {}", ask->tool)).step.detail =
        detail_unless_empty(ask->preview);
    walk.last_approval = walk.open.size() - 1;
  } else if (const auto* answer = std::get_if<AgentEvent::ApprovalResolved>(&event)) {
    // An answer carries no link used here, so it goes to the latest request. Only the detail
    // changes: a preview "rm x" becomes "allowed. rm x", while `ok` and `completed` stay as they
    // were.
    if (!walk.last_approval) return;
    auto& step = walk.open[*walk.last_approval].step;
    step.detail = detail_of(
        fmt::format("{}. {}", answer->allowed ? "allowed" : "denied", step.detail.value_or("")));
  } else if (const auto* changed = std::get_if<AgentEvent::FileChanged>(&event)) {
    walk.add(i, "file", fmt::format("{} {}", changed->kind, changed->path)).step.ok = true;
  } else if (const auto* note = std::get_if<AgentEvent::Note>(&event)) {
    walk.add(i, "note", first_line(note->text, 120)).step.detail = detail_of(note->text);
  } else if (const auto* context = std::get_if<AgentEvent::Context>(&event)) {
    walk.add(i, "note",
             fmt::format("context ≈{}, {}", text::count_text(context->total, "token"),
                         text::count_text(context->items.size(), "item")));
  } else if (const auto* error = std::get_if<AgentEvent::Error>(&event)) {
    Open& step = walk.add(i, "error", first_line(error->message, 120));
    step.step.detail = detail_of(error->message);
    step.step.ok = false;
  } else if (const auto* done = std::get_if<AgentEvent::Done>(&event)) {
    walk.add(i, "done", fmt::format("done in {}", text::count_text(done->steps, "step")))
        .step.detail = detail_unless_empty(done->summary);
  }
}

// The order inside the loop matters: the time, the meter and the stage of an event are recorded
// before `take` looks at it.
Walk walk_events(std::span<const types::AgentEventRecord> events, types::Harness harness) {
  Walk walk;
  walk.times.reserve(events.size());
  walk.stages.reserve(events.size());
  // An event opens at most one step, so this capacity is enough for the whole walk.
  walk.open.reserve(events.size());
  meter::MeterState meter;
  bool done_seen = false;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& record = events[i];
    walk.times.push_back(store::parse_rfc3339(record.at));
    meter.push(record);
    // Once a done event has been met, the later events are staged as "done" too.
    done_seen = done_seen || std::holds_alternative<AgentEvent::Done>(record.event);
    walk.stages.push_back(
        meter::MeterState::stage(meter.evidence(), done_seen ? "done" : "running", harness));
    take(walk, i, record.event);
  }
  return walk;
}

// Distinct changed files, by the event that first named each.
std::vector<std::size_t> first_seen_files(std::span<const types::AgentEventRecord> events) {
  // Positions are appended in rising order, which the binary search in `build` relies on.
  std::vector<std::size_t> first_seen;
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < events.size(); ++i) {
    std::optional<std::string> path;
    if (const auto* changed = std::get_if<AgentEvent::FileChanged>(&events[i].event))
      path = changed->path;
    else if (const auto* call = std::get_if<AgentEvent::ToolCall>(&events[i].event))
      path = edited_path(*call);
    // `insert` reports true only for a path not met before, so a second change to the same file
    // adds nothing.
    if (path && seen.insert(*path).second) first_seen.push_back(i);
  }
  return first_seen;
}

// Usage by time, with running sums: the rows up to a time are a prefix.
class UsageSoFar {
public:
  // Keeps pointers to the caller's rows instead of copies, so the rows must outlive this object.
  explicit UsageSoFar(std::span<const usage::UsageRecord> usage) {
    for (const auto& row : usage)
      rows_.push_back(&row);
    // Sorting makes "up to a time" a prefix, which both the sums and the search in `fill` depend
    // on.
    std::stable_sort(rows_.begin(), rows_.end(),
                     [](const auto* a, const auto* b) { return a->at < b->at; });
    // `sums_[k]` covers the first k rows, hence one entry more than there are rows. Inputs of 100
    // and 50 give 0, 100, 150.
    sums_.resize(rows_.size() + 1);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      sums_[i + 1] = sums_[i];
      sums_[i + 1].input += rows_[i]->input;
      sums_[i + 1].output += rows_[i]->output;
      if (counts(*rows_[i])) {
        sums_[i + 1].cost += *rows_[i]->cost;
        ++sums_[i + 1].priced;
      }
    }
  }

  // Tokens and cost of the rows up to `time` (none when it is unreadable).
  void fill(FlightStep& step, const std::optional<Time>& time) const {
    // Row times are compared in whole seconds, so the fraction of the event's time is dropped. An
    // event at 10.9 s searches for 10: a row at 10 counts, one at 11 does not.
    const std::int64_t until =
        time ? std::chrono::duration_cast<std::chrono::seconds>(time->time_since_epoch()).count()
             : 0;
    const std::size_t counted = static_cast<std::size_t>(
        std::upper_bound(
            rows_.begin(), rows_.end(), until,
            [](std::int64_t t, const usage::UsageRecord* row) { return t < row->at; }) -
        rows_.begin());
    step.input_tokens_so_far = sums_[counted].input;
    step.output_tokens_so_far = sums_[counted].output;
    // No rows yet means a cost of 0, but rows without a single usable price leave the cost empty,
    // so an unknown cost is not shown as nothing spent.
    if (counted == 0 || sums_[counted].priced > 0) step.cost_so_far = sums_[counted].cost;
  }

private:
  struct Sums {
    std::uint64_t input = 0, output = 0;
    double cost = 0;
    std::size_t priced = 0; // rows whose cost counts
  };
  std::vector<const usage::UsageRecord*> rows_;
  std::vector<Sums> sums_;
};

// Expects `flight.steps` complete, with each `index` equal to its position, because `slowest` is
// used to look a step up again.
void add_totals(Flight& flight, std::size_t files, std::span<const usage::UsageRecord> usage) {
  Totals& totals = flight.totals;
  for (const auto& step : flight.steps) {
    // An empty `ok` does not equal false, so steps without an outcome are not failures. Any kind
    // of step can be the first failure, an error as well as a tool.
    if (!flight.first_failure && step.ok == false) flight.first_failure = step.index;
    if (step.kind != "tool") continue;
    ++totals.tool_calls;
    if (step.ok == false) ++totals.failed_tools;
    // The strict comparison keeps the earliest of equally slow calls. With durations 40, 90 and 90
    // the second call stays the slowest.
    if (step.duration_ms &&
        (!flight.slowest || *step.duration_ms > *flight.steps[*flight.slowest].duration_ms))
      flight.slowest = step.index;
  }
  totals.files = static_cast<std::uint32_t>(files);
  double cost = 0;
  bool any_cost = false;
  for (const auto& row : usage) {
    totals.input_tokens += row.input;
    totals.output_tokens += row.output;
    if (counts(row)) {
      cost += *row.cost;
      any_cost = true;
    }
    // Unpriced rows still add their tokens above; the flag says that the cost leaves some rows
    // out.
    if (row.cost_source == usage::CostSource::Unpriced) totals.cost_partial = true;
  }
  // Follows the same rule as `fill`: zero without usage, empty when there are rows but no usable
  // price.
  if (usage.empty() || any_cost) totals.cost = cost;
}

} // namespace

std::string first_line(std::string_view text, std::size_t limit) {
  std::string_view line = text::trim(text);
  // `find` gives a huge value when there is no newline, and `min` turns that into the full length.
  // "  fix bug \r\nmore" ends up as "fix bug".
  line = line.substr(0, std::min(line.find('\n'), line.size()));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return cut(text::trim(line), limit);
}

types::Json to_json(const FlightStep& s) {
  return types::Json{{"index", s.index},
                     {"seq", s.seq},
                     {"at", s.at},
                     {"offset_ms", s.offset_ms},
                     {"kind", s.kind},
                     {"label", s.label},
                     {"ok", or_null(s.ok)},
                     {"duration_ms", or_null(s.duration_ms)},
                     {"files_so_far", s.files_so_far},
                     {"input_tokens_so_far", s.input_tokens_so_far},
                     {"output_tokens_so_far", s.output_tokens_so_far},
                     {"cost_so_far", or_null(s.cost_so_far)},
                     {"stage", s.stage},
                     {"detail", or_null(s.detail)}};
}

types::Json to_json(const Flight& f) {
  types::Json steps = types::Json::array();
  for (const auto& step : f.steps)
    steps.push_back(to_json(step));
  const Totals& t = f.totals;
  return types::Json{{"steps", std::move(steps)},
                     {"started_at", f.started_at},
                     {"duration_ms", f.duration_ms},
                     {"first_failure", or_null(f.first_failure)},
                     {"slowest", or_null(f.slowest)},
                     {"totals",
                      {{"tool_calls", t.tool_calls},
                       {"failed_tools", t.failed_tools},
                       {"files", t.files},
                       {"input_tokens", t.input_tokens},
                       {"output_tokens", t.output_tokens},
                       {"cost", or_null(t.cost)},
                       {"cost_partial", t.cost_partial}}}};
}

// Expects the events in log order, since offsets and running counts are taken from their
// positions. No events give an empty flight, whatever the usage.
Flight build(std::span<const types::AgentEventRecord> events, types::Harness harness,
             std::span<const usage::UsageRecord> usage) {
  Flight flight;
  if (events.empty()) return flight;

  Walk walk = walk_events(events, harness);
  const std::vector<std::size_t> first_seen = first_seen_files(events);
  const UsageSoFar so_far(usage);
  const auto& times = walk.times;

  flight.steps.reserve(walk.open.size());
  for (std::size_t n = 0; n < walk.open.size(); ++n) {
    Open& o = walk.open[n];
    FlightStep& step = o.step;
    step.index = n;
    // A position in `events`, not a stored sequence number; the two can differ when unreadable
    // rows were skipped on loading.
    step.seq = o.completed;
    step.at = events[o.opened].at;
    step.offset_ms = millis_between(times.front(), times[o.opened]);
    // The running figures and the stage are those at completion, while `at` and the offset belong
    // to the opening event. A long tool call thus shows what had been used by its end.
    so_far.fill(step, times[o.completed]);
    // Counts the files first named at or before the completing event. With first sightings at 2
    // and 5, a step completed at 4 gets 1 and one completed at 5 gets 2.
    step.files_so_far = static_cast<std::uint32_t>(
        std::upper_bound(first_seen.begin(), first_seen.end(), o.completed) - first_seen.begin());
    step.stage = walk.stages[o.completed];
    // The step is moved out, so `o` must not be read after this.
    flight.steps.push_back(std::move(step));
  }

  flight.started_at = events.front().at;
  flight.duration_ms = millis_between(times.front(), times.back());
  add_totals(flight, first_seen.size(), usage);
  return flight;
}

std::expected<Flight, std::string> flight_in(state::AppState& app, std::string_view run_id) {
  std::vector<types::AgentEventRecord> events;
  types::Harness harness = types::Harness::Vessric;
  // The live session is asked first, and its events and harness are used instead of the stored
  // ones.
  if (auto session = app.agents->get(run_id)) {
    events = (*session)->snapshot().events;
    harness = (*session)->config().harness;
  } else {
    auto db = app.db->lock();
    auto loaded = runs::load_run(db.conn(), run_id);
    // A stored run whose config or summary cannot be parsed also ends up here, reported as
    // unknown.
    if (!loaded) return std::unexpected(agent::no_session(run_id));
    harness = loaded->config.harness;
    events = runs::load_events(db.conn(), run_id);
  }
  std::expected<std::vector<usage::UsageRecord>, std::string> rows;
  {
    // Taken in a scope of its own, after the guard above has gone, so the two locks never nest and
    // none is held while the timeline is built.
    auto db = app.db->lock();
    rows = usage::for_ref(db.conn(), run_id);
  }
  // Checked before the empty case, so a usage error is reported even for a run without events.
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (events.empty()) return Flight{};
  return build(events, harness, *rows);
}

} // namespace runs::flight
