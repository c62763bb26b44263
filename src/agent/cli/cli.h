// External agent programs as run harnesses. Not built into this program yet:
// a run of one records that plainly and ends "failed", and the Antigravity
// pre-flight refuses with the same sentence.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/session.h"
#include "types/agent_config.h"

namespace agent::cli {

// "{} runs are not built into this program yet." with the harness's name.
std::string not_built(types::Harness harness);

// Runs the session's external harness to its end, emitting its events.
void run(Session& session, const std::string& endpoint);

// Whether an Antigravity run may start in `root`.
std::expected<void, std::string> antigravity_preflight(types::Access access,
                                                       const std::filesystem::path& root,
                                                       const std::optional<std::string>& home);

} // namespace agent::cli
