// Stored evaluation runs for tests and benchmarks. Header-only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/sqlite.h"
#include "types/json.h"

namespace support {

// A finished-looking run record: one passing task per duration.
inline types::Json eval_run(const std::string& id, const std::string& model,
                            const std::string& state, const std::vector<std::uint64_t>& durations,
                            const std::string& harness = "vessric") {
  // An explicit array keeps the results as [] rather than null when no durations are given.
  types::Json results = types::Json::array();
  // Entries differ in duration_ms alone; the task id is "t" in each, so a run with several
  // durations repeats it.
  for (auto ms : durations)
    results.push_back({{"task_id", "t"},
                       {"title", "T"},
                       {"status", "pass"},
                       {"run_id", nullptr},
                       {"duration_ms", ms},
                       {"steps", 1},
                       {"tool_calls", 1},
                       {"input_tokens", 1},
                       {"output_tokens", 1},
                       {"cost", nullptr},
                       {"stage", "verified"},
                       {"check_output", ""},
                       {"error", nullptr},
                       {"workspace", nullptr}});
  // One count serves as both passed and total, since every result passes: durations {250, 400}
  // give 2 of 2.
  const auto n = static_cast<std::uint32_t>(durations.size());
  // The totals are not summed from the results: for {250, 400} the total duration_ms stays 0, not
  // 650, and the token totals stay 0 as well. pass_rate is 1.0 even without results, and
  // finished_at is null whatever the state.
  return {{"id", id},
          {"suite", "core"},
          {"suite_version", 1},
          {"model", model},
          {"harness", harness},
          {"label", ""},
          {"app_version", "0.2.9"},
          {"started_at", "2026-01-01T00:00:00Z"},
          {"finished_at", nullptr},
          {"state", state},
          {"results", results},
          {"totals",
           {{"passed", n},
            {"total", n},
            {"pass_rate", 1.0},
            {"duration_ms", 0},
            {"input_tokens", 0},
            {"output_tokens", 0},
            {"cost", nullptr},
            {"cost_partial", false}}}};
}

// Inserts a row as the store would, with `created` as its creation time.
inline bool insert_eval_run(store::sqlite::Connection& db, const std::string& created,
                            const types::Json& run) {
  // The creation time goes into its own column alone; started_at inside the JSON keeps its fixed
  // value, so rows with different creation times still share one start time.
  auto stmt = db.prepare("INSERT INTO eval_runs(id, json, created_at) VALUES (?1,?2,?3)");
  // Evaluation stops at the first failure, so a statement that was not prepared is never bound and
  // one that was not bound is never run; each case returns false. The run must hold its id as
  // text, which becomes the row's id too.
  return stmt && stmt->bind_all(run["id"].get<std::string>(), types::dump(run), created) &&
         stmt->run();
}

} // namespace support
