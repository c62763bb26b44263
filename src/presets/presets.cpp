/*
 * Turns the loosely typed JSON of the stored presets into Preset values. load fetches the setting,
 * from_setting walks its array, and read_preset turns one element into a preset or rejects it. An
 * element is rejected there only when it is not an object or has no id or name; a bad optional
 * member just leaves its default in place.
 */
#include "presets/presets.h"

#include <algorithm>
#include <cmath>

#include "core/state.h"
#include "store/settings.h"
#include "text/text.h"

namespace presets {
namespace {

// A string member trimmed and cut, or nothing when absent or not a string.
std::optional<std::string> text(const types::Json& object, const char* key, std::size_t limit) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return std::string(text::first_chars(text::trim(it->get_ref<const std::string&>()), limit));
}

// Only a JSON true counts; a missing member, the string "true" or the number 1 gives false.
bool flag(const types::Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Skills are set to all for each built-in, while model, max_steps, think and own_branch keep the
// defaults of Preset.
Preset builtin(std::string id, std::string name, std::string icon, types::Harness harness,
               types::Access access, std::optional<std::string> auto_mode, bool web,
               bool claude_setup, bool mcp, Sel library) {
  Preset p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.icon = std::move(icon);
  p.harness = harness;
  p.access = access;
  p.auto_mode = std::move(auto_mode);
  p.web = web;
  p.claude_setup = claude_setup;
  p.mcp = mcp;
  p.skills = Sel::all();
  p.library = std::move(library);
  return p;
}

} // namespace

Sel Sel::parse(const types::Json* value, Sel fallback) {
  if (!value) return fallback;
  if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    if (text == "all") return all();
    if (text == "off" || text == "none") return off();
    return fallback;
  }
  if (value->is_array()) {
    // Elements that are not strings are skipped, so ["a", 3] selects a alone, and [] gives an
    // empty List, which is not equal to off().
    Sel list{Kind::List, {}};
    for (const auto& element : *value)
      if (element.is_string()) list.names.push_back(element.get<std::string>());
    return list;
  }
  return fallback;
}

std::vector<Preset> builtins() {
  using types::Access;
  using types::Harness;
  return {
      builtin("builtin-claude", "Claude (my account)", "◆", Harness::Claude, Access::Auto,
              std::nullopt, true, true, true, Sel::all()),
      builtin("builtin-local", "Local & private", "▣", Harness::Vessric, Access::Ask, "local",
              false, false, false, Sel::all()),
      builtin("builtin-free", "Free cloud", "☁", Harness::Vessric, Access::Ask, "free", true, false,
              false, Sel::off()),
      builtin("builtin-review", "Review only", "◎", Harness::Claude, Access::ReadOnly, std::nullopt,
              true, false, false, Sel::off()),
  };
}

std::optional<Preset> read_preset(const types::Json& element) {
  if (!element.is_object()) return std::nullopt;
  Preset p;
  p.id = text(element, "id", 80).value_or("");
  p.name = text(element, "name", 60).value_or("");
  // Tested after trimming, so a name made only of spaces drops the element too.
  if (p.id.empty() || p.name.empty()) return std::nullopt;
  p.model = text(element, "model", 200).value_or("");
  p.icon = text(element, "icon", 8);
  if (p.icon && p.icon->empty()) p.icon.reset();
  p.auto_mode = text(element, "auto_mode", 16);
  if (p.auto_mode && *p.auto_mode != "free" && *p.auto_mode != "local") p.auto_mode.reset();
  auto member = [&](const char* key) -> const types::Json* {
    auto it = element.find(key);
    return it == element.end() ? nullptr : &*it;
  };
  p.skills = Sel::parse(member("skills"), Sel::all());
  p.library = Sel::parse(member("library"), Sel::off());
  if (const auto* steps = member("max_steps"); steps && steps->is_number()) {
    const double n = steps->get<double>();
    // Clamped while still a double, since converting an out-of-range double to an integer is
    // undefined: 0.2 gives 1, 2.5 gives 3 and 9000 gives 500.
    if (std::isfinite(n))
      p.max_steps = static_cast<std::uint32_t>(std::clamp(std::round(n), 1.0, 500.0));
  }
  p.think = flag(element, "think");
  p.web = flag(element, "web");
  p.claude_setup = flag(element, "claude_setup");
  p.mcp = flag(element, "mcp");
  if (const auto* access = member("access"); access && access->is_string()) {
    if (*access == "auto") p.access = types::Access::Auto;
    if (*access == "read_only") p.access = types::Access::ReadOnly;
  }
  // Stays empty unless a boolean is stored, so an explicit false differs from no choice.
  if (const auto* branch = member("own_branch"); branch && branch->is_boolean())
    p.own_branch = branch->get<bool>();
  if (const auto* harness = member("harness")) {
    if (auto read = types::read<types::Harness>(*harness)) p.harness = *read;
  }
  return p;
}

std::vector<Preset> from_setting(const std::optional<types::Json>& stored) {
  // An array is used even when it is empty, so the built-ins come back only when no array is
  // stored.
  if (!stored || !stored->is_array()) return builtins();
  std::vector<Preset> kept;
  for (const auto& element : *stored) {
    // Counts kept presets, so rejected and repeated elements do not use up the 50 places.
    if (kept.size() == 50) break;
    auto preset = read_preset(element);
    if (!preset) continue;
    if (std::any_of(kept.begin(), kept.end(), [&](const Preset& p) { return p.id == preset->id; }))
      continue;
    kept.push_back(std::move(*preset));
  }
  return kept;
}

std::vector<Preset> load(state::AppState& app) {
  return from_setting(store::setting(*app.db, "agent_presets"));
}

} // namespace presets
