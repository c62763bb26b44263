// The flight recorder: one run's event log as a timeline of steps, each with
// its time offset, duration, outcome and the progress stage reached, beside
// running totals of changed files, tokens and cost from the run's usage rows.
// It only reads, for live and stored runs alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/agent_session.h"
#include "types/json.h"
#include "usage/usage.h"

namespace state {
struct AppState;
}

namespace runs::flight {

struct FlightStep {
  std::uint64_t index = 0;
  std::uint64_t seq = 0; // the event that completed the step
  std::string at;        // the event that opened it
  std::uint64_t offset_ms = 0;
  std::string kind; // "text", "tool", "approval", "file", "note", "error" or "done"
  std::string label;
  std::optional<bool> ok;
  std::optional<std::uint64_t> duration_ms;
  std::uint32_t files_so_far = 0;
  std::uint64_t input_tokens_so_far = 0;
  std::uint64_t output_tokens_so_far = 0;
  std::optional<double> cost_so_far;
  std::string stage;
  std::optional<std::string> detail;
};

struct Totals {
  std::uint32_t tool_calls = 0;
  std::uint32_t failed_tools = 0;
  std::uint32_t files = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<double> cost;
  bool cost_partial = false;
};

struct Flight {
  std::vector<FlightStep> steps;
  std::string started_at;
  std::uint64_t duration_ms = 0;
  std::optional<std::uint64_t> first_failure;
  std::optional<std::uint64_t> slowest;
  Totals totals;
};

types::Json to_json(const FlightStep& step);
types::Json to_json(const Flight& flight);

// The text trimmed, its first line trimmed again, cut to `limit` characters.
std::string first_line(std::string_view text, std::size_t limit);

// The timeline of the events, with the usage rows of the same run.
Flight build(std::span<const types::AgentEventRecord> events, types::Harness harness,
             std::span<const usage::UsageRecord> usage);

// `agent_flight`: "No agent session with id {}." for an unknown run, or the
// usage store's "Database error: {}".
std::expected<Flight, std::string> flight_in(state::AppState& app, std::string_view run_id);

} // namespace runs::flight
