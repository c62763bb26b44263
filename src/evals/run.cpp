#include "evals/run.h"

#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>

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

} // namespace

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
