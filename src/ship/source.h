// Where a ship starts from: the project folder, the agent run whose changes
// are shipped, the paths the caller marks as the run's, and the task and
// branch the caller has in mind. The argument of the ship dialog's state and
// drafting commands, and of the phone's ship routes.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "types/json.h"

namespace ship {

struct Source {
  std::string project_path;
  std::optional<std::string> run_id; // empty counts as none
  std::vector<std::string> hint_paths;
  std::optional<std::string> task;
  std::optional<std::string> branch;

  // The run id when it is present and not empty.
  std::optional<std::string> run() const {
    return run_id && !run_id->empty() ? run_id : std::nullopt;
  }
};

} // namespace ship

namespace types {
// An object, or the fields in order as an array of one to five elements.
template <> std::expected<ship::Source, std::string> read(const Json& value);
} // namespace types
