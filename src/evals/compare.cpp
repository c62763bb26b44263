#include "evals/compare.h"

#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "types/record.h"

namespace evals {
namespace {

namespace rec = types::record;

constexpr auto kDiffFields = std::tuple{
    rec::required("task_id", &TaskDiff::task_id),
    rec::required("title", &TaskDiff::title),
    rec::nullable("a_status", &TaskDiff::a_status),
    rec::nullable("b_status", &TaskDiff::b_status),
    rec::required("change", &TaskDiff::change),
    rec::nullable("duration_delta_ms", &TaskDiff::duration_delta_ms),
    rec::nullable("tokens_delta", &TaskDiff::tokens_delta),
    rec::nullable("cost_delta", &TaskDiff::cost_delta),
};

constexpr auto kComparisonFields = std::tuple{
    rec::required("a", &Comparison::a),
    rec::required("b", &Comparison::b),
    rec::required("tasks", &Comparison::tasks),
    rec::required("regressions", &Comparison::regressions),
    rec::required("fixes", &Comparison::fixes),
    rec::required("shared_tasks", &Comparison::shared_tasks),
    rec::required("shared_pass_rate_a", &Comparison::shared_pass_rate_a),
    rec::required("shared_pass_rate_b", &Comparison::shared_pass_rate_b),
    rec::required("pass_rate_delta", &Comparison::pass_rate_delta),
    rec::required("median_duration_a_ms", &Comparison::median_duration_a_ms),
    rec::required("median_duration_b_ms", &Comparison::median_duration_b_ms),
    rec::required("median_duration_delta_ms", &Comparison::median_duration_delta_ms),
    rec::required("tokens_delta", &Comparison::tokens_delta),
    rec::nullable("cost_delta", &Comparison::cost_delta),
};

// Each task id's first result.
std::unordered_map<std::string_view, const TaskResult*> firsts(const EvalRun& run) {
  std::unordered_map<std::string_view, const TaskResult*> out;
  out.reserve(run.results.size());
  for (const auto& result : run.results)
    out.try_emplace(result.task_id, &result);
  return out;
}

const TaskResult* find(const std::unordered_map<std::string_view, const TaskResult*>& map,
                       std::string_view id) {
  auto it = map.find(id);
  return it == map.end() ? nullptr : it->second;
}

std::int64_t tokens(const TaskResult& r) {
  return static_cast<std::int64_t>(r.input_tokens + r.output_tokens);
}

// The change class and its sort key.
std::pair<int, std::string_view> classify(const TaskResult* a, const TaskResult* b) {
  if (!b) return {3, "only_a"};
  if (!a) return {3, "only_b"};
  if (a->status == "error" || b->status == "error") return {1, "error"};
  const bool pa = a->status == "pass", pb = b->status == "pass";
  if (pa && !pb) return {0, "regressed"};
  if (pb && !pa) return {2, "fixed"};
  return pa ? std::pair<int, std::string_view>{5, "same_pass"}
            : std::pair<int, std::string_view>{4, "same_fail"};
}

} // namespace

Json to_json(const TaskDiff& diff) {
  return rec::write(diff, kDiffFields);
}
Json to_json(const Comparison& comparison) {
  return rec::write(comparison, kComparisonFields);
}

Comparison compare(const EvalRun& a, const EvalRun& b) {
  Comparison out{.a = head(a), .b = head(b)};
  const auto in_a = firsts(a), in_b = firsts(b);
  // a's results in order, repeats included, then b's ids that a lacks.
  std::vector<std::string_view> ids;
  for (const auto& r : a.results)
    ids.push_back(r.task_id);
  std::unordered_set<std::string_view> added;
  for (const auto& r : b.results)
    if (!in_a.contains(r.task_id) && added.insert(r.task_id).second) ids.push_back(r.task_id);

  std::vector<std::pair<int, TaskDiff>> rows;
  std::vector<std::pair<const TaskResult*, const TaskResult*>> shared;
  for (const auto& id : ids) {
    const TaskResult* ra = find(in_a, id);
    const TaskResult* rb = find(in_b, id);
    const auto [key, change] = classify(ra, rb);
    TaskDiff diff{.task_id = std::string(id),
                  .title = rb ? rb->title : ra->title,
                  .a_status = ra ? std::optional(ra->status) : std::nullopt,
                  .b_status = rb ? std::optional(rb->status) : std::nullopt,
                  .change = std::string(change)};
    if (ra && rb) {
      diff.duration_delta_ms =
          static_cast<std::int64_t>(rb->duration_ms) - static_cast<std::int64_t>(ra->duration_ms);
      diff.tokens_delta = tokens(*rb) - tokens(*ra);
      if (ra->cost && rb->cost) diff.cost_delta = *rb->cost - *ra->cost;
      shared.emplace_back(ra, rb);
    }
    rows.emplace_back(key, std::move(diff));
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  for (auto& [key, diff] : rows) {
    if (diff.change == "regressed") ++out.regressions;
    if (diff.change == "fixed") ++out.fixes;
    out.tasks.push_back(std::move(diff));
  }

  out.shared_tasks = static_cast<std::uint32_t>(shared.size());
  std::vector<std::uint64_t> durations_a, durations_b;
  std::uint32_t passed_a = 0, passed_b = 0;
  for (const auto& [ra, rb] : shared) {
    passed_a += ra->status == "pass";
    passed_b += rb->status == "pass";
    if (ra->status != "error" && rb->status != "error") {
      durations_a.push_back(ra->duration_ms);
      durations_b.push_back(rb->duration_ms);
    }
    out.tokens_delta += tokens(*rb) - tokens(*ra);
    if (ra->cost && rb->cost) out.cost_delta = out.cost_delta.value_or(0) + (*rb->cost - *ra->cost);
  }
  if (!shared.empty()) {
    out.shared_pass_rate_a = static_cast<double>(passed_a) / static_cast<double>(shared.size());
    out.shared_pass_rate_b = static_cast<double>(passed_b) / static_cast<double>(shared.size());
  }
  out.pass_rate_delta = out.shared_pass_rate_b - out.shared_pass_rate_a;
  out.median_duration_a_ms = median(std::move(durations_a));
  out.median_duration_b_ms = median(std::move(durations_b));
  out.median_duration_delta_ms = static_cast<std::int64_t>(out.median_duration_b_ms) -
                                 static_cast<std::int64_t>(out.median_duration_a_ms);
  return out;
}

} // namespace evals
