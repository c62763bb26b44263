/*
 * Gives a run its extra tools: skills, read through one tool, and the tools of connected servers.
 * `build` selects the skills and connects the servers, telling the session by notes what is
 * missing or failed. After that, the schemas are what gets offered, `owns` tells whether a name
 * belongs here, and `call` carries it out, turning failures into reply text. `shutdown` ends the
 * server connections.
 */
#include "agent/ext.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "agent/session.h"
#include "agent/tool_schemas.h"
#include "agent/tool_table.h"
#include "agent/tools.h"

namespace agent::ext {

using types::Json;

std::vector<Json> Ext::schemas(types::Access access) const {
  std::vector<Json> out;
  if (!skills.empty()) out.push_back(tools::use_skill_schema());
  // Read-only access withholds the server tools here even if a hub is present.
  if (access != types::Access::ReadOnly && hub)
    out.insert(out.end(), hub->schemas.begin(), hub->schemas.end());
  return out;
}

// Malformed schemas are skipped silently, so the result can be shorter than the input and indexes
// need not match.
std::vector<std::string> Ext::names(const std::vector<Json>& schemas) {
  std::vector<std::string> out;
  for (const auto& schema : schemas) {
    if (!schema.is_object() || !schema.contains("function")) continue;
    const Json& function = schema["function"];
    if (function.is_object() && function.contains("name") && function["name"].is_string())
      out.push_back(function["name"].get<std::string>());
  }
  return out;
}

bool Ext::owns(std::string_view name) const {
  // With no skills the skill tool is not claimed here, and the name falls through to the route
  // lookup.
  if (name == tools::name(tools::Tool::UseSkill) && !skills.empty()) return true;
  return route(name) != nullptr;
}

// The pointer leads into `hub->routes`, so it is valid only while this hub and that entry exist.
const mcp::hub::Route* Ext::route(std::string_view name) const {
  if (!hub) return nullptr;
  auto it = hub->routes.find(std::string(name));
  return it == hub->routes.end() ? nullptr : &it->second;
}

Reply Ext::call(std::string_view name, const Json& args) const {
  // Tested before the routes, so a server tool of the same name is not reached from here.
  if (name == tools::name(tools::Tool::UseSkill)) {
    const std::string wanted = tools::text_arg(args, "name");
    auto skill = std::find_if(skills.begin(), skills.end(),
                              [&](const skills::Skill& s) { return s.name == wanted; });
    if (skill == skills.end()) {
      // The error lists the offered names, such as "a, b", so the caller can retry with a valid
      // one.
      std::string names;
      for (const auto& s : skills)
        names += (names.empty() ? "" : ", ") + s.name;
      return {.ok = false,
              .text = fmt::format("Error: No skill named {}. Available: {}", wanted, names)};
    }
    // A missing or non-string `file` is not an error; the skill is then loaded without one.
    std::optional<std::string> file;
    if (args.is_object())
      if (auto it = args.find("file"); it != args.end() && it->is_string())
        file = it->get<std::string>();
    auto text =
        skills::load(skill->dir, file ? std::optional<std::string_view>(*file) : std::nullopt);
    if (!text) return {.ok = false, .text = fmt::format("Error: {}", text.error())};
    return {.ok = true, .text = std::move(*text)};
  }
  if (!hub) return {.ok = false, .text = fmt::format("Error: unknown tool {}.", name)};
  const auto* found = route(name);
  if (!found) return {.ok = false, .text = fmt::format("Error: unknown MCP tool {}.", name)};
  auto result = found->client->call_tool(found->tool, args, std::chrono::seconds(120));
  if (!result) return {.ok = false, .text = fmt::format("Error: {}", result.error())};
  // The server answered, so its text is kept even when it flags an error; only `ok` turns false.
  // Empty text gets a placeholder so the reply is not blank.
  return {.ok = !result->is_error,
          .text = result->text.empty() ? std::string("(no output)") : std::move(result->text)};
}

void Ext::shutdown() const {
  if (hub) hub->shutdown();
}

// Skills are settled before any server work, so each early return below still hands them over,
// with `hub` left empty.
Ext build(Session& session, const std::vector<skills::Skill>& discovered,
          const std::vector<mcp::config::ServerConfig>& servers) {
  const auto& config = session.config();
  Ext ext;
  for (const auto& name : config.skills) {
    auto found = std::find_if(discovered.begin(), discovered.end(),
                              [&](const skills::Skill& s) { return s.name == name; });
    if (found == discovered.end()) {
      session.emit(types::AgentEvent::Note{
          .text = fmt::format("Skill {} was not found and is not offered.", name)});
      continue;
    }
    // A name configured twice is offered once, at its first place: a, b, a gives a, b.
    const bool selected = std::any_of(ext.skills.begin(), ext.skills.end(),
                                      [&](const skills::Skill& s) { return s.name == name; });
    if (!selected) ext.skills.push_back(*found);
  }
  if (!config.mcp) return ext;
  // Reached only when `mcp` is on, so a run that did not ask for servers gets no note about them.
  if (config.access == types::Access::ReadOnly) {
    session.emit(
        types::AgentEvent::Note{.text = "MCP tools are not offered in Read only sessions."});
    return ext;
  }
  std::vector<mcp::config::ServerConfig> enabled;
  std::copy_if(servers.begin(), servers.end(), std::back_inserter(enabled),
               [](const mcp::config::ServerConfig& s) { return s.enabled; });
  // Checked before connecting, so a configuration with no enabled server yields a note and no hub.
  if (enabled.empty()) {
    session.emit(types::AgentEvent::Note{
        .text = "MCP tools are on, but no MCP server is enabled. Add one on the MCP page."});
    return ext;
  }
  auto [hub, reports] = mcp::hub::Hub::connect(enabled);
  for (auto& report : reports) {
    if (!report.tools && (!report.error || report.error->empty())) report.error = "unknown error";
    session.emit(types::AgentEvent::Note{.text = mcp::hub::note_text(report)});
  }
  ext.hub = std::move(hub);
  return ext;
}

} // namespace agent::ext
