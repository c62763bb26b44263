/*
 * Maps harness and access values to fixed display text and to the reason web access is
 * unavailable. The views returned point at string literals, so they stay valid for the whole run
 * of the program.
 */
#include "agent/harness.h"

#include "text/text.h"

namespace agent {

std::string_view harness_name(types::Harness harness) {
  switch (harness) {
  case types::Harness::Vessric:
    return "Corvanthis";
  case types::Harness::Claude:
    return "Claude Code";
  case types::Harness::Codex:
    return "Codex";
  case types::Harness::Gemini:
    return "Gemini CLI";
  case types::Harness::Cursor:
    return "Cursor";
  case types::Harness::OpenCode:
    return "OpenCode";
  case types::Harness::Grok:
    return "Grok";
  case types::Harness::Antigravity:
    return "Antigravity";
  }
  // Reached only by a value outside the cases above. Without a default label, compilers can warn
  // when a new enumerator has no case.
  return "Corvanthis";
}

std::string_view access_label(types::Access access, types::Harness harness) {
  switch (access) {
  case types::Access::ReadOnly:
    return "Read only";
  case types::Access::Ask:
    return "Ask before changes";
  case types::Access::Auto:
    // Only the automatic level's label depends on the harness, so it is chosen after the switch.
    break;
  }
  if (harness == types::Harness::Cursor) return "Auto: edits + commands (no sandbox)";
  if (harness == types::Harness::Antigravity)
    return "Auto: edits + commands (sandbox not enforced)";
  return "Auto-approve edits";
}

std::optional<std::string_view> web_reason(types::Harness harness, std::string_view model) {
  switch (harness) {
  case types::Harness::Claude:
  case types::Harness::Codex:
    // A blank or all-space model gives no reason; a named one is taken to be local.
    if (text::trim(model).empty()) return std::nullopt;
    return "Web access needs the signed-in account: a local model has no web tools";
  case types::Harness::Cursor:
    return "Cursor's own web search can't be turned off";
  case types::Harness::Antigravity:
    return "Antigravity's own web tools can't be turned off";
  default:
    return std::nullopt;
  }
}

} // namespace agent
