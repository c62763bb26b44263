// The checks before an external program starts: whether a run of a program
// without a read-only mode of its own can be kept Read only, and whether the document library can
// serve a run's search. Each answers nothing when the check passes, else one sentence. Stateless:
// files and the library database are read afresh each time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "types/agent_config.h"

namespace agent::cli {

// `home` is HOME when it is set and not empty. A Read only run needs a git
// project and settings that pre-approve nothing. Defined with its harness.
std::optional<std::string> antigravity_preflight(types::Access access,
                                                 const std::filesystem::path& project,
                                                 const std::optional<std::filesystem::path>& home);

// `library_folder` holds "library.sqlite"; with no `ids` any indexed
// collection will do, else one of those named.
std::optional<std::string> library_preflight(const std::filesystem::path& library_folder,
                                             const std::vector<std::string>& ids);

// The check the harness's program needs before a run in `project` starts,
// read from its descriptor; nothing when it passes or there is none.
std::optional<std::string> harness_preflight(const types::AgentConfig& config,
                                             const std::filesystem::path& project);

// HOME when it is set and not empty.
std::optional<std::filesystem::path> home_folder();

} // namespace agent::cli
