// The display names of the agents that drive runs, the labels of the access
// levels they run with, and why web access cannot be on for one.
#pragma once

#include <optional>
#include <string_view>

#include "types/agent_config.h"

namespace agent {

// "Corvanthis", "Claude Code", "Codex", "Gemini CLI", "Cursor", "OpenCode",
// "Grok", "Antigravity", in `Harness` order.
std::string_view harness_name(types::Harness harness);

// "Read only", "Ask before changes", or for auto "Auto-approve edits" (with
// Cursor and Antigravity, the label that says commands run unsandboxed).
std::string_view access_label(types::Access access, types::Harness harness);

// Why a run on `harness` with `model` cannot have web access on, or nothing.
std::optional<std::string_view> web_reason(types::Harness harness, std::string_view model);

} // namespace agent
