// Lab grades: one `LabResult` per probed model, kept in the settings
// `lab_results` (map by model reference) and `lab_history` (newest first).
// Readers never fail: anything unreadable reads as empty.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lab/stored.h"
#include "types/json.h"

namespace state {
struct AppState;
}

namespace lab {

using Json = types::Json;

inline constexpr std::string_view kResultsKey = "lab_results";
inline constexpr std::string_view kHistoryKey = "lab_history";

namespace probe {

struct LabResult {
  std::string tool_call; // "native", "text" or "none"
  double tokens_per_second = 0;
  double first_token = 0;
  std::uint64_t context = 0;
  std::string tested;
  std::string grade; // "A", "B", "C" or "F"
};

Json to_json(const LabResult& result);

// "native" at 20 tok/s or more is A, slower B; "text" C; anything else F.
std::string grade_for(std::string_view tool_call, double tokens_per_second);

// The measurements with `tested` set to now and the grade by `grade_for`.
LabResult make_result(std::string tool_call, double tokens_per_second, double first_token,
                      std::uint64_t context);

} // namespace probe

struct HistoryEntry {
  std::string model;
  probe::LabResult result;
};

Json to_json(const HistoryEntry& entry);

// Ordered by the bytes of the model reference.
using Results = std::map<std::string, probe::LabResult, std::less<>>;

// `lab_results`; empty when absent, not an object, or any entry is unreadable.
Results load_results(state::AppState& app);
Results results_from_value(const std::optional<Json>& value,
                           Unreadable mode = Unreadable::EmptiesAll);

// `lab_history` in stored order; empty when absent or any entry is unreadable.
std::vector<HistoryEntry> load_history(state::AppState& app);
std::vector<HistoryEntry> history_from_value(const std::optional<Json>& value,
                                             Unreadable mode = Unreadable::EmptiesAll);

// The candidate with the smallest (standing, preference position); the first
// in `names` on ties. Standing: A 0, B 1, untested preferred 2, untested 3,
// C 4, any other grade 5. Nothing only when `names` is empty.
std::optional<std::string> best_agent_model(const Results& results,
                                            std::span<const std::string> preferred,
                                            std::span<const std::string> names);

} // namespace lab

namespace types {
template <> std::expected<lab::probe::LabResult, std::string> read(const Json& value);
template <> std::expected<lab::HistoryEntry, std::string> read(const Json& value);
} // namespace types
