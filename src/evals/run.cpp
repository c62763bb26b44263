#include "evals/run.h"

#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include <algorithm>

#include <fmt/format.h>

#include "store/clock.h"
#include "types/record.h"

namespace evals {
namespace {

namespace rec = types::record;

constexpr auto kResultFields = std::tuple{
    rec::required("task_id", &TaskResult::task_id),
    rec::required("title", &TaskResult::title),
    rec::required("status", &TaskResult::status),
    rec::nullable("run_id", &TaskResult::run_id),
    rec::required("duration_ms", &TaskResult::duration_ms),
    rec::required("steps", &TaskResult::steps),
    rec::required("tool_calls", &TaskResult::tool_calls),
    rec::required("input_tokens", &TaskResult::input_tokens),
    rec::required("output_tokens", &TaskResult::output_tokens),
    rec::nullable("cost", &TaskResult::cost),
    rec::required("stage", &TaskResult::stage),
    rec::required("check_output", &TaskResult::check_output),
    rec::nullable("error", &TaskResult::error),
    rec::nullable("workspace", &TaskResult::workspace),
};

constexpr auto kTotalsFields = std::tuple{
    rec::required("passed", &EvalTotals::passed),
    rec::required("total", &EvalTotals::total),
    rec::required("pass_rate", &EvalTotals::pass_rate),
    rec::required("duration_ms", &EvalTotals::duration_ms),
    rec::required("input_tokens", &EvalTotals::input_tokens),
    rec::required("output_tokens", &EvalTotals::output_tokens),
    rec::nullable("cost", &EvalTotals::cost),
    rec::required("cost_partial", &EvalTotals::cost_partial),
};

constexpr auto kRunFields = std::tuple{
    rec::required("id", &EvalRun::id),
    rec::required("suite", &EvalRun::suite),
    rec::required("suite_version", &EvalRun::suite_version),
    rec::required("model", &EvalRun::model),
    rec::required("harness", &EvalRun::harness),
    rec::required("label", &EvalRun::label),
    rec::required("app_version", &EvalRun::app_version),
    rec::required("started_at", &EvalRun::started_at),
    rec::nullable("finished_at", &EvalRun::finished_at),
    rec::required("state", &EvalRun::state),
    rec::required("results", &EvalRun::results),
    rec::required("totals", &EvalRun::totals),
};

constexpr auto kHeadFields = std::tuple{
    rec::required("id", &EvalHead::id),
    rec::required("label", &EvalHead::label),
    rec::required("model", &EvalHead::model),
    rec::required("harness", &EvalHead::harness),
    rec::required("started_at", &EvalHead::started_at),
    rec::required("totals", &EvalHead::totals),
};

constexpr int kKeptRuns = 100;

} // namespace

Json to_json(const EvalHead& head) {
  return rec::write(head, kHeadFields);
}

EvalHead head(const EvalRun& run) {
  return {.id = run.id,
          .label = run.label,
          .model = run.model,
          .harness = run.harness,
          .started_at = run.started_at,
          .totals = run.totals};
}

EvalTotals totals(const std::vector<TaskResult>& results) {
  EvalTotals out;
  bool uncosted_counts = false;
  for (const auto& result : results) {
    ++out.total;
    if (result.status == "pass") ++out.passed;
    out.duration_ms += result.duration_ms;
    out.input_tokens += result.input_tokens;
    out.output_tokens += result.output_tokens;
    if (result.cost) {
      out.cost = out.cost.value_or(0) + *result.cost;
    } else if (!(result.status == "error" && result.input_tokens + result.output_tokens == 0)) {
      uncosted_counts = true;
    }
  }
  out.pass_rate = out.total == 0 ? 0 : static_cast<double>(out.passed) / out.total;
  out.cost_partial = out.cost.has_value() && uncosted_counts;
  return out;
}

std::uint64_t median(std::vector<std::uint64_t> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  const std::uint64_t a = values[n / 2 - 1], b = values[n / 2];
  return a / 2 + b / 2 + (a % 2 + b % 2) / 2;
}

std::expected<void, std::string> save_run(store::sqlite::Connection& db, const EvalRun& run) {
  const auto fail = [](const std::string& message) {
    return std::unexpected(fmt::format("Database error: {}", message));
  };
  auto upsert = db.prepare("INSERT INTO eval_runs(id, json, created_at) VALUES (?1,?2,?3) "
                           "ON CONFLICT(id) DO UPDATE SET json = excluded.json");
  if (!upsert) return fail(upsert.error());
  if (auto done = upsert->bind_all(run.id, types::dump(to_json(run)), run.started_at); !done)
    return fail(done.error());
  if (auto done = upsert->run(); !done) return fail(done.error());
  // The row just saved stays even when 100 others are newer.
  auto prune = db.prepare("DELETE FROM eval_runs WHERE id IN (SELECT id FROM eval_runs "
                          "WHERE id <> ?2 ORDER BY created_at DESC, rowid DESC LIMIT -1 "
                          "OFFSET ?1)");
  if (!prune) return fail(prune.error());
  if (auto done = prune->bind_all(kKeptRuns - 1, run.id); !done) return fail(done.error());
  if (auto done = prune->run(); !done) return fail(done.error());
  return {};
}

std::optional<EvalRun> get_run(store::sqlite::Connection& db, const std::string& id) {
  auto statement = db.prepare("SELECT json FROM eval_runs WHERE id = ?1");
  if (!statement || !statement->bind_all(id)) return std::nullopt;
  auto row = statement->step();
  if (!row || !*row) return std::nullopt;
  auto text = statement->text(0);
  if (!text) return std::nullopt;
  auto run = types::read_text<EvalRun>(*text);
  if (!run) return std::nullopt;
  return std::move(*run);
}

void recover_on_launch(store::sqlite::Connection& db) {
  for (auto run : list_runs(db)) {
    if (run.state != "running") continue;
    run.state = "stopped";
    run.finished_at = store::now_rfc3339();
    (void)save_run(db, run);
  }
}

Json to_json(const TaskResult& result) {
  return rec::write(result, kResultFields);
}
Json to_json(const EvalTotals& totals) {
  return rec::write(totals, kTotalsFields);
}
Json to_json(const EvalRun& run) {
  return rec::write(run, kRunFields);
}

std::vector<std::shared_ptr<const EvalRun>> list_runs_shared(store::sqlite::Connection& db) {
  // Reading is a pure function of the stored text, so records seen by the
  // previous listing are reused instead of parsed again; only the texts of
  // the latest listing are kept.
  using Memo = std::unordered_map<std::string, std::shared_ptr<const EvalRun>>;
  static std::mutex memo_mutex;
  static Memo memo;

  std::vector<std::shared_ptr<const EvalRun>> runs;
  auto statement = db.prepare("SELECT json FROM eval_runs ORDER BY created_at DESC, rowid DESC");
  if (!statement) return runs;
  std::lock_guard lock(memo_mutex);
  Memo seen;
  while (true) {
    auto row = statement->step();
    if (!row || !*row) break;
    auto text = statement->text(0);
    if (!text) continue;
    std::shared_ptr<const EvalRun> run;
    if (auto it = memo.find(*text); it != memo.end()) {
      run = it->second;
    } else if (auto parsed = types::read_text<EvalRun>(*text)) {
      run = std::make_shared<const EvalRun>(std::move(*parsed));
    }
    if (run) runs.push_back(run);
    seen.emplace(std::move(*text), std::move(run));
  }
  memo = std::move(seen);
  return runs;
}

std::vector<EvalRun> list_runs(store::sqlite::Connection& db) {
  std::vector<EvalRun> runs;
  for (const auto& run : list_runs_shared(db))
    runs.push_back(*run);
  return runs;
}

} // namespace evals

namespace types {

template <> std::expected<evals::TaskResult, std::string> read(const Json& value) {
  return record::read<evals::TaskResult>(value, {.name = "TaskResult"}, evals::kResultFields);
}
template <> std::expected<evals::EvalTotals, std::string> read(const Json& value) {
  return record::read<evals::EvalTotals>(value, {.name = "EvalTotals"}, evals::kTotalsFields);
}
template <> std::expected<evals::EvalRun, std::string> read(const Json& value) {
  return record::read<evals::EvalRun>(value, {.name = "EvalRun"}, evals::kRunFields);
}

} // namespace types
