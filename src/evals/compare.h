// Two stored evaluation runs side by side, task by task: a is the baseline,
// every difference is b minus a, and regressions lead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "evals/run.h"

namespace evals {

struct TaskDiff {
  std::string task_id;
  std::string title;
  std::optional<std::string> a_status;
  std::optional<std::string> b_status;
  std::string change;
  std::optional<std::int64_t> duration_delta_ms;
  std::optional<std::int64_t> tokens_delta;
  std::optional<double> cost_delta;
};

struct Comparison {
  EvalHead a;
  EvalHead b;
  std::vector<TaskDiff> tasks;
  std::uint32_t regressions = 0;
  std::uint32_t fixes = 0;
  std::uint32_t shared_tasks = 0;
  double shared_pass_rate_a = 0;
  double shared_pass_rate_b = 0;
  double pass_rate_delta = 0;
  std::uint64_t median_duration_a_ms = 0;
  std::uint64_t median_duration_b_ms = 0;
  std::int64_t median_duration_delta_ms = 0;
  std::int64_t tokens_delta = 0;
  std::optional<double> cost_delta;
};

Json to_json(const TaskDiff& diff);
Json to_json(const Comparison& comparison);

Comparison compare(const EvalRun& a, const EvalRun& b);

} // namespace evals
