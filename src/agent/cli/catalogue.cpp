#include "agent/cli/catalogue.h"

#include <cstdlib>
#include <string_view>

#include "agent/harness.h"
#include "mcp/exec.h"
#include "text/text.h"

namespace agent::cli {
namespace {

using types::Harness;

struct Entry {
  std::string_view program;
  std::vector<std::string_view> fallbacks; // "~/" stands for HOME
};

const Entry& entry(Harness harness) {
  static const Entry kNone{};
  static const Entry kClaude{"claude", {"~/.claude/local/claude"}};
  static const Entry kCodex{
      "codex",
      {"/Applications/ChatGPT.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex",
       "~/.npm-global/bin/codex", "/opt/homebrew/bin/codex", "/usr/local/bin/codex"}};
  static const Entry kGemini{
      "gemini", {"~/.npm-global/bin/gemini", "/opt/homebrew/bin/gemini", "/usr/local/bin/gemini"}};
  static const Entry kCursor{"cursor-agent",
                             {"~/.local/bin/cursor-agent", "~/.cursor/bin/cursor-agent"}};
  static const Entry kOpenCode{"opencode",
                               {"~/.opencode/bin/opencode", "~/.npm-global/bin/opencode",
                                "/opt/homebrew/bin/opencode", "/usr/local/bin/opencode"}};
  static const Entry kGrok{
      "grok",
      {"~/.grok/bin/grok", "~/.local/bin/grok", "/opt/homebrew/bin/grok", "/usr/local/bin/grok"}};
  static const Entry kAntigravity{
      "agy", {"~/.local/bin/agy", "/opt/homebrew/bin/agy", "/usr/local/bin/agy"}};
  switch (harness) {
  case Harness::Vessric:
    return kNone;
  case Harness::Claude:
    return kClaude;
  case Harness::Codex:
    return kCodex;
  case Harness::Gemini:
    return kGemini;
  case Harness::Cursor:
    return kCursor;
  case Harness::OpenCode:
    return kOpenCode;
  case Harness::Grok:
    return kGrok;
  case Harness::Antigravity:
    return kAntigravity;
  }
  return kNone;
}

std::optional<std::filesystem::path> from_fallbacks(const Entry& entry) {
  const char* env = std::getenv("HOME");
  const std::string home = env ? env : "";
  for (const std::string_view fallback : entry.fallbacks) {
    std::filesystem::path candidate;
    if (fallback.starts_with("~/")) {
      if (home.empty()) continue;
      candidate = std::filesystem::path(home) / fallback.substr(2);
    } else {
      candidate = fallback;
    }
    if (mcp::exec::find_executable(candidate.string())) return candidate;
  }
  return std::nullopt;
}

} // namespace

types::Json to_json(const HarnessInfo& info) {
  types::Json out = types::Json::object();
  out["harness"] = types::to_json(info.harness);
  out["name"] = info.name;
  out["installed"] = info.installed;
  out["path"] = info.path ? types::Json(*info.path) : types::Json(nullptr);
  return out;
}

std::optional<std::filesystem::path> find_cli(Harness harness) {
  const Entry& found = entry(harness);
  if (found.program.empty()) return std::nullopt;
  if (harness == Harness::Grok) {
    if (auto path = from_fallbacks(found)) return path;
    return mcp::exec::find_executable(found.program);
  }
  if (auto path = mcp::exec::find_executable(found.program)) return path;
  return from_fallbacks(found);
}

} // namespace agent::cli

namespace agent {

std::vector<cli::HarnessInfo> agent_harnesses() {
  std::vector<cli::HarnessInfo> rows;
  for (auto harness : {types::Harness::Vessric, types::Harness::Claude, types::Harness::Codex,
                       types::Harness::Gemini, types::Harness::Cursor, types::Harness::OpenCode,
                       types::Harness::Grok, types::Harness::Antigravity}) {
    cli::HarnessInfo row{.harness = harness, .name = std::string(harness_name(harness))};
    if (harness == types::Harness::Vessric) {
      row.installed = true;
    } else if (auto path = cli::find_cli(harness)) {
      row.installed = true;
      row.path = text::valid_utf8(path->string());
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

} // namespace agent
