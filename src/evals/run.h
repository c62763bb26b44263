// Evaluation run records as stored in `eval_runs` (one JSON record per row),
// and reading them back.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/sqlite.h"
#include "types/agent_config.h"
#include "types/json.h"

namespace evals {

using Json = types::Json;

struct TaskResult {
  std::string task_id;
  std::string title;
  std::string status; // "pass", "fail", "error" or "timeout"
  std::optional<std::string> run_id;
  std::uint64_t duration_ms = 0;
  std::uint32_t steps = 0;
  std::uint32_t tool_calls = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<double> cost;
  std::string stage;
  std::string check_output;
  std::optional<std::string> error;
  std::optional<std::string> workspace;
};

struct EvalTotals {
  std::uint32_t passed = 0;
  std::uint32_t total = 0;
  double pass_rate = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<double> cost;
  bool cost_partial = false;
};

struct EvalRun {
  std::string id;
  std::string suite;
  std::uint32_t suite_version = 0;
  std::string model;
  types::Harness harness = types::Harness::Vessric;
  std::string label;
  std::string app_version;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::string state; // "running", "done" or "stopped"
  std::vector<TaskResult> results;
  EvalTotals totals;
};

Json to_json(const TaskResult& result);
Json to_json(const EvalTotals& totals);
Json to_json(const EvalRun& run);

// `passed` and `total` over the results, the sums, the known costs.
EvalTotals totals(const std::vector<TaskResult>& results);
// The median, the lower-rounded mean of the two middle values for an even
// count; 0 for none.
std::uint64_t median(std::vector<std::uint64_t> values);

// Upserts the run (created_at is the first save's started_at), then keeps the
// 100 newest rows, never the one just saved. "Database error: {}".
std::expected<void, std::string> save_run(store::sqlite::Connection& db, const EvalRun& run);
// Nothing for no row, an unreadable record or a database failure.
std::optional<EvalRun> get_run(store::sqlite::Connection& db, const std::string& id);
// At start-up: every stored run still "running" becomes "stopped", finished now.
void recover_on_launch(store::sqlite::Connection& db);

// The head of a run in a comparison.
struct EvalHead {
  std::string id;
  std::string label;
  std::string model;
  types::Harness harness = types::Harness::Vessric;
  std::string started_at;
  EvalTotals totals;
};
EvalHead head(const EvalRun& run);
Json to_json(const EvalHead& head);

// Every readable run, newest first (created_at, then insertion, descending).
// Unreadable rows are skipped; a failing query ends the list early.
std::vector<EvalRun> list_runs(store::sqlite::Connection& db);
// The same records, shared rather than copied.
std::vector<std::shared_ptr<const EvalRun>> list_runs_shared(store::sqlite::Connection& db);

} // namespace evals

namespace types {
template <> std::expected<evals::TaskResult, std::string> read(const Json& value);
template <> std::expected<evals::EvalTotals, std::string> read(const Json& value);
template <> std::expected<evals::EvalRun, std::string> read(const Json& value);
} // namespace types
