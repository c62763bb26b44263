#include "agent/harness.h"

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
  return "Corvanthis";
}

} // namespace agent
