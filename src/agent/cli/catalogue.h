// The catalogue of harnesses: each external program's name and the places it
// is looked for, and where it is installed on this computer. Nothing is
// cached: every call reads PATH, HOME and file metadata afresh. Stateless and
// safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "types/agent_config.h"
#include "types/json.h"

namespace agent::cli {

// One row of the harness list.
struct HarnessInfo {
  types::Harness harness = types::Harness::Vessric;
  std::string name;
  bool installed = false;
  std::optional<std::string> path; // invalid UTF-8 shown as U+FFFD
};
types::Json to_json(const HarnessInfo& info);

// The program's path, or nothing (always nothing for the built-in agent).
// Each program is searched on the extended search path first, then in its
// fallback folders, unless its descriptor puts the folders first.
std::optional<std::filesystem::path> find_cli(types::Harness harness);

// The harness's program can be given library search.
bool offers_library(types::Harness harness);

} // namespace agent::cli

namespace agent {

// Eight rows in `Harness` order; the built-in agent is always installed.
std::vector<cli::HarnessInfo> agent_harnesses();

} // namespace agent
