/*
 * Grades probe measurements, converts the graded records to and from JSON, and ranks models by
 * grade for agent work. Loading goes from the setting's value through `results_from_value` or
 * `history_from_value` to the `types::read` specialisations at the end, which hand the JSON to
 * `record::read`. Writing goes the other way through the same field tables. `best_agent_model`
 * works on a map the caller has already loaded and reads no setting itself.
 */
#include "lab/results.h"

#include <chrono>
#include <tuple>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/state.h"
#include "store/settings.h"
#include "types/record.h"

namespace lab {
namespace probe {
namespace {

// Both `to_json` and `types::read` use this table, so a key renamed here changes writing and
// reading together. Each field is required, so entries already stored under the old key would
// become unreadable.
constexpr auto kFields = std::tuple{
    types::record::required("tool_call", &LabResult::tool_call),
    types::record::required("tokens_per_second", &LabResult::tokens_per_second),
    types::record::required("first_token", &LabResult::first_token),
    types::record::required("context", &LabResult::context),
    types::record::required("tested", &LabResult::tested),
    types::record::required("grade", &LabResult::grade),
};

std::string now_rfc3339() {
  auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", now);
}

} // namespace

Json to_json(const LabResult& result) {
  return types::record::write(result, kFields);
}

// Speed counts only for "native": 20.0 gives A and 19.9 gives B, while "text" is C at any speed.
std::string grade_for(std::string_view tool_call, double tokens_per_second) {
  if (tool_call == "native") return tokens_per_second >= 20.0 ? "A" : "B";
  if (tool_call == "text") return "C";
  return "F";
}

LabResult make_result(std::string tool_call, double tokens_per_second, double first_token,
                      std::uint64_t context) {
  LabResult result;
  // Graded before `tool_call` is moved from below; in the other order the grade would come from a
  // moved-from string.
  result.grade = grade_for(tool_call, tokens_per_second);
  result.tool_call = std::move(tool_call);
  result.tokens_per_second = tokens_per_second;
  result.first_token = first_token;
  result.context = context;
  result.tested = now_rfc3339();
  return result;
}

} // namespace probe

namespace {

constexpr auto kHistoryFields = std::tuple{
    types::record::required("model", &HistoryEntry::model),
    types::record::required("result", &HistoryEntry::result),
};

int standing(const Results& results, const std::string& name, bool preferred) {
  auto it = results.find(name);
  if (it == results.end()) return preferred ? 2 : 3;
  const std::string& grade = it->second.grade;
  if (grade == "A") return 0;
  if (grade == "B") return 1;
  if (grade == "C") return 4;
  return 5;
}

} // namespace

Json to_json(const HistoryEntry& entry) {
  return types::record::write(entry, kHistoryFields);
}

Results results_from_value(const std::optional<Json>& value, Unreadable mode) {
  Results results;
  if (!value || !value->is_object()) return results;
  for (const auto& [model, item] : value->items()) {
    auto result = types::read<probe::LabResult>(item);
    if (result) {
      results.insert_or_assign(model, std::move(*result));
    } else if (mode == Unreadable::EmptiesAll) {
      // Gives up the entries gathered so far: with three entries and a bad third, the answer is an
      // empty map, not two results.
      return {};
    }
  }
  return results;
}

Results load_results(state::AppState& app) {
  return results_from_value(store::setting(*app.db, kResultsKey));
}

std::vector<HistoryEntry> history_from_value(const std::optional<Json>& value, Unreadable mode) {
  return read_list<HistoryEntry>(value, mode);
}

std::vector<HistoryEntry> load_history(state::AppState& app) {
  return history_from_value(store::setting(*app.db, kHistoryKey));
}

std::optional<std::string> best_agent_model(const Results& results,
                                            std::span<const std::string> preferred,
                                            std::span<const std::string> names) {
  const std::string* best = nullptr;
  std::pair<int, std::size_t> best_key{};
  for (const std::string& name : names) {
    // The list's size stands for "not preferred" and sorts behind every real position.
    std::size_t position = preferred.size();
    for (std::size_t i = 0; i < preferred.size(); ++i)
      if (preferred[i] == name) {
        position = i;
        break;
      }
    // With `preferred` {x, y}, an untested y gets (2, 1), x graded C gets (4, 0) and an unlisted z
    // graded B gets (1, 2), so z wins: the position only separates equal standings.
    std::pair key{standing(results, name, position < preferred.size()), position};
    if (best == nullptr || key < best_key) {
      best = &name;
      best_key = key;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

} // namespace lab

namespace types {

template <> std::expected<lab::probe::LabResult, std::string> read(const Json& value) {
  return record::read<lab::probe::LabResult>(value, {.name = "LabResult"}, lab::probe::kFields);
}

template <> std::expected<lab::HistoryEntry, std::string> read(const Json& value) {
  return record::read<lab::HistoryEntry>(value, {.name = "HistoryEntry"}, lab::kHistoryFields);
}

} // namespace types
