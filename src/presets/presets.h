// Agent presets: the named bundles of agent settings that the window keeps
// in the setting `agent_presets`, read into a clean list (the four built-in
// presets when nothing usable is stored).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "types/agent_config.h"
#include "types/json.h"

namespace state {
struct AppState;
}

namespace presets {

// A selection of skills or library collections.
struct Sel {
  enum class Kind { All, Off, List };
  Kind kind = Kind::All;
  std::vector<std::string> names; // List only

  static Sel all() { return {Kind::All, {}}; }
  static Sel off() { return {Kind::Off, {}}; }
  // "all"; "off" or "none"; an array's strings; anything else the default.
  static Sel parse(const types::Json* value, Sel fallback);
  bool operator==(const Sel&) const = default;
};

struct Preset {
  std::string id;
  std::string name;
  std::string model;
  std::optional<std::string> icon;
  std::optional<std::string> auto_mode; // "free" or "local"
  Sel skills = Sel::all();
  Sel library = Sel::off();
  std::optional<std::uint32_t> max_steps;
  bool think = false;
  bool web = false;
  bool claude_setup = false;
  bool mcp = false;
  types::Access access = types::Access::Ask;
  std::optional<bool> own_branch;
  types::Harness harness = types::Harness::Vessric;
  bool operator==(const Preset&) const = default;
};

// The four presets used when `agent_presets` is not an array.
std::vector<Preset> builtins();
// One stored element, or nothing when it is dropped.
std::optional<Preset> read_preset(const types::Json& element);
// The stored list cleaned: at most 50, the first of equal ids.
std::vector<Preset> from_setting(const std::optional<types::Json>& stored);
std::vector<Preset> load(state::AppState& app);

} // namespace presets
