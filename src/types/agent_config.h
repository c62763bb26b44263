// What an agent run was asked to do (`AgentConfig`), its summary row
// (`AgentSessionSummary`), and the two enumerations that other records share:
// how much an agent may do without asking (`Access`) and which agent drives a
// run (`Harness`).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/json.h"

namespace types {

// JSON values "read_only", "ask", "auto".
enum class Access : std::uint8_t { ReadOnly, Ask, Auto };

// JSON values "vessric" (the built-in agent), "claude", "codex", "gemini",
// "cursor", "opencode", "grok", "antigravity".
enum class Harness : std::uint8_t {
  Vessric,
  Claude,
  Codex,
  Gemini,
  Cursor,
  OpenCode,
  Grok,
  Antigravity
};

std::string_view to_string(Access access);
std::string_view to_string(Harness harness);
Json to_json(Access access);
Json to_json(Harness harness);
// The exact JSON string, or the one-key object {"ask": null}; nothing else.
template <> std::expected<Access, std::string> read<Access>(const Json& value);
template <> std::expected<Harness, std::string> read<Harness>(const Json& value);

// The document-library collections a run may search.
struct AgentLibrary {
  std::vector<std::string> collections;
  bool operator==(const AgentLibrary&) const = default;
};

struct AgentConfig {
  std::string project_path;
  std::string model; // may be blank: automatic model choice fills it in
  std::string objective;
  Access access = Access::Ask;
  bool think = false;
  std::uint32_t max_steps = 40;
  std::optional<std::string> image_model;
  std::optional<AgentLibrary> library;
  Harness harness = Harness::Vessric;
  std::vector<std::string> skills;
  bool claude_setup = false;
  bool mcp = false;
  bool own_branch = false;
  // The level held aside while a follow-up moved the run to an external agent.
  std::optional<Access> access_before_switch;
  // The model was picked automatically from the free models; written only when true.
  bool auto_free = false;
  std::optional<std::string> auto_mode;
  bool web = false;
  bool operator==(const AgentConfig&) const = default;
};

struct AgentSessionSummary {
  std::string id;
  std::string objective;
  std::string model;
  std::string project_path;
  Access access = Access::Ask;
  std::string state; // the run state word, carried as given
  std::uint32_t steps = 0;
  std::uint32_t tool_calls = 0;
  std::string started_at; // RFC 3339, UTC
  std::optional<std::string> last_action;
  Harness harness = Harness::Vessric;
  std::optional<std::string> resumed_from;
  std::optional<std::string> resumed_into;
  std::string stage; // the progress stage word, carried as given
  bool operator==(const AgentSessionSummary&) const = default;
};

Json to_json(const AgentLibrary& library);
Json to_json(const AgentConfig& config);
Json to_json(const AgentSessionSummary& summary);
template <> std::expected<AgentLibrary, std::string> read<AgentLibrary>(const Json& value);
template <> std::expected<AgentConfig, std::string> read<AgentConfig>(const Json& value);
template <>
std::expected<AgentSessionSummary, std::string> read<AgentSessionSummary>(const Json& value);

} // namespace types
