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
