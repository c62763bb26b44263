// The configurations of continued runs: whether an ended run may be resumed or
// followed up, and the objective of the new run, which is the task as first
// given and, below a marker line, a record of what already happened. Every
// other field is carried over unchanged. Pure functions: no locks, no I/O.
#pragma once

#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/agent_session.h"

namespace runs {

inline constexpr std::string_view kContinuing = "— CONTINUING —";
inline constexpr std::string_view kFollowUp = "— FOLLOW-UP —";
// Characters of a follow-up request.
inline constexpr std::size_t kMaxRequestChars = 4000;

std::expected<types::AgentConfig, std::string>
resume_config(const types::AgentConfig& config, const types::AgentSessionSummary& summary,
              std::span<const types::AgentEventRecord> events);

// `resume_config` one record at a time: the run's records pushed in order,
// then the configuration built. Keeps the newest actions only.
class ResumeRecord {
public:
  void push(const types::AgentEventRecord& record);
  std::expected<types::AgentConfig, std::string>
  config(const types::AgentConfig& config, const types::AgentSessionSummary& summary) const;

private:
  struct Action {
    std::string call_id;
    std::string label;
    std::optional<bool> ok;
  };
  std::deque<Action> actions_;
  std::vector<std::pair<std::string, std::string>> files_; // path and kind, first change first
  std::optional<std::string> last_error_;
};

std::expected<types::AgentConfig, std::string>
follow_up_config(const types::AgentConfig& config, const types::AgentSessionSummary& summary,
                 std::span<const types::AgentEventRecord> events,
                 const std::vector<std::string>& checkpoint_paths, std::string_view request);

// The text before the first "— CONTINUING —", trailing white space removed.
std::string strip_continuing(std::string_view text);
// Both markers removed, then every run of white space made one space.
std::string clean(std::string_view text);
// What the earlier run reported: its last summary, error or text, cleaned and
// cut to 1500 characters, or "No summary was recorded.".
std::string previous_report(std::span<const types::AgentEventRecord> events);

} // namespace runs
