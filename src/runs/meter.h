// The progress meter: how far a run has got in proving its work (planned,
// changed, built, tested, verified), computed from its events alone.
//
// A `MeterState` belongs to one holder at a time (a live session changes it
// under its own lock). The patterns are compiled once per process and shared.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "types/agent_session.h"

namespace runs::meter {

using Evidence = types::Evidence;
using Meter = types::Meter;

class MeterState {
public:
  // Adds at most one piece of evidence; every record counts towards `seq`.
  void push(const types::AgentEventRecord& record);

  // The stage alone, looking only at the evidence after the last change.
  static std::string stage(std::span<const Evidence> evidence, std::string_view state,
                           types::Harness harness);
  // The stage and whether earlier proof went stale.
  static std::pair<std::string, bool> assess(std::span<const Evidence> evidence,
                                             std::string_view state, types::Harness harness);
  static Meter meter(std::span<const Evidence> evidence, std::string_view state,
                     types::Harness harness);
  // The stage of a log whose stage was `stage` once `record` is appended,
  // the run now in `state`; nothing when only the whole log can tell (a
  // tool result may close an earlier call, a tested run may now count as
  // verified).
  static std::optional<std::string> next_stage(std::string_view stage,
                                               const types::AgentEventRecord& record,
                                               std::string_view state, types::Harness harness);

  const std::vector<Evidence>& evidence() const { return evidence_; }

private:
  std::vector<Evidence> evidence_;
  std::unordered_map<std::string, std::string> commands_; // open shell calls by id
  std::uint64_t count_ = 0;
};

// The meter of a whole event list.
Meter meter(std::span<const types::AgentEventRecord> events, std::string_view state,
            types::Harness harness);

// Whether a shell command may write files.
bool writes_files(std::string_view command);

} // namespace runs::meter
