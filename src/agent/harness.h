// The display names of the agents that drive runs.
#pragma once

#include <string_view>

#include "types/agent_config.h"

namespace agent {

// "Corvanthis", "Claude Code", "Codex", "Gemini CLI", "Cursor", "OpenCode",
// "Grok", "Antigravity", in `Harness` order.
std::string_view harness_name(types::Harness harness);

} // namespace agent
