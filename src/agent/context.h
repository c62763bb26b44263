// The context report: what fills a built-in run's context before its first
// step (system prompt, objective, each tool and skill) with token estimates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/agent_event.h"
#include "types/json.h"

namespace agent::context {

// Characters divided by four, rounded up.
std::uint64_t estimate(std::string_view text);

types::AgentEvent vessric(std::string_view prompt, const std::vector<types::Json>& schemas,
                          std::string_view objective,
                          const std::vector<std::pair<std::string, std::string>>& skills,
                          std::optional<std::uint64_t> window);

// The names whose value is non-empty (`empty` false) or empty (`empty` true),
// joined with ", ".
std::string entry_names(const std::vector<std::pair<std::string, std::string>>& entries,
                        bool empty);

} // namespace agent::context
