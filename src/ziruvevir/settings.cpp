/*
 * Reads the stored JSON for automatic model choice into typed settings and looks them up by mode
 * or kind of work. Reading is lenient: a missing or wrongly typed value leaves the default, or no
 * setting at all, instead of failing. Per-kind settings and per-mode configs come from two
 * separate JSON objects and are parsed field by field, so one bad entry does not spoil the others.
 * Lookups give access to the settings object's own fields, except cfg_or_default(), which returns
 * a copy.
 */
#include "ziruvevir/settings.h"
#include "text/text.h"

namespace ziruvevir {
namespace {

// Keeps order and duplicates, since a position in the preferred list is a rank. Entries that are
// blank or not text are skipped, and a value that is no array gives an empty list.
std::vector<std::string> text_list(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const Json& item : value) {
    if (!item.is_string()) continue;
    std::string_view text = text::trim(item.get_ref<const std::string&>());
    if (!text.empty()) out.emplace_back(text);
  }
  return out;
}

// Yields either a pin or a mode, never both; readers tell a pin by the unset mode. "model:
// qwen3:8b" pins "qwen3:8b", as the six characters of the prefix are cut and the rest is trimmed.
std::optional<TaskSetting> task_setting(const Json* modes, std::string_view key) {
  if (modes == nullptr || !modes->is_object()) return std::nullopt;
  auto it = modes->find(key);
  if (it == modes->end() || !it->is_string()) return std::nullopt;
  std::string_view text = text::trim(it->get_ref<const std::string&>());
  if (text.starts_with("model:")) {
    std::string_view pinned = text::trim(text.substr(6));
    if (!pinned.empty()) return TaskSetting{.pinned = std::string(pinned)};
  }
  // A bare "model:" also gets here, matches no mode name and so counts as no setting.
  if (auto mode = Mode::from_name(text)) return TaskSetting{.mode = *mode};
  return std::nullopt;
}

// An absent key gives nothing, while a key with a value of the wrong type gives a config of
// defaults. cfg_or_default() makes both come out the same.
std::optional<ModeCfg> mode_cfg(const Json* cfgs, std::string_view key, Mode mode) {
  if (cfgs == nullptr || !cfgs->is_object()) return std::nullopt;
  auto it = cfgs->find(key);
  if (it == cfgs->end()) return std::nullopt;
  return ModeCfg::from_value(mode, &*it);
}

} // namespace

// For callers that need some mode: unknown text becomes Manual. from_name() does not trim and
// reports unknown text as empty.
Mode Mode::parse(std::string_view text) {
  auto mode = from_name(text::trim(text));
  return mode ? *mode : Mode(Manual);
}

std::optional<Mode> Mode::from_name(std::string_view text) {
  if (text == "local") return Mode(Local);
  if (text == "economy") return Mode(Economy);
  if (text == "best") return Mode(Best);
  if (text == "free") return Mode(Free);
  if (text == "manual") return Mode(Manual);
  return std::nullopt;
}

std::string_view kind_name(TaskKind kind) {
  switch (kind) {
  case TaskKind::Chat:
    return "chat";
  case TaskKind::Agent:
    return "agent";
  case TaskKind::Draft:
    return "draft";
  }
  // Reached only by a value outside the named kinds.
  return "chat";
}

std::optional<TaskKind> kind_from_name(std::string_view text) {
  if (text == "chat") return TaskKind::Chat;
  if (text == "agent") return TaskKind::Agent;
  if (text == "draft") return TaskKind::Draft;
  return std::nullopt;
}

ModeCfg ModeCfg::from_value(Mode mode, const Json* value) {
  ModeCfg cfg;
  // Set before the early return, so Free falls back to a local model even when nothing is stored.
  cfg.fallback = mode == Mode::Free ? Fallback::Local : Fallback::Nothing;
  if (value == nullptr || !value->is_object()) return cfg;
  const Json& v = *value;
  if (auto it = v.find("prefer"); it != v.end()) cfg.prefer = text_list(*it);
  if (auto it = v.find("never"); it != v.end()) cfg.never = text_list(*it);
  // A number with a fraction part, such as 8192.0, is not an integer in JSON terms here and is
  // ignored. Unsigned values are read directly because the largest do not fit a signed 64-bit
  // integer; negative ones leave the minimum unchanged.
  if (auto it = v.find("min_context"); it != v.end() && it->is_number_integer()) {
    if (it->is_number_unsigned())
      cfg.min_context = it->get<std::uint64_t>();
    else if (it->get<std::int64_t>() >= 0)
      cfg.min_context = static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  if (auto it = v.find("max_price"); it != v.end() && it->is_number()) {
    double price = it->get<double>();
    // Zero is a valid limit; a negative price leaves the limit as it was.
    if (price >= 0) cfg.max_price = price;
  }
  // Only a real boolean changes a flag: 1 or "true" as text keeps the default.
  auto flag = [&](const char* key, bool& out) {
    if (auto it = v.find(key); it != v.end() && it->is_boolean()) out = it->get<bool>();
  };
  flag("require_tools_chat", cfg.require_tools_chat);
  flag("allow_remote", cfg.allow_remote);
  flag("rank_by_speed", cfg.rank_by_speed);
  flag("include_unpriced", cfg.include_unpriced);
  flag("local_providers_free", cfg.local_providers_free);
  flag("evals_first", cfg.evals_first);
  flag("allow_cloud", cfg.allow_cloud);
  flag("busy_local", cfg.busy_local);
  flag("allow_logging", cfg.allow_logging);
  if (auto it = v.find("fallback"); it != v.end() && it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    // Unknown text matches none of the three and keeps the mode's default fallback.
    if (text == "local") cfg.fallback = Fallback::Local;
    if (text == "manual") cfg.fallback = Fallback::Manual;
    if (text == "nothing") cfg.fallback = Fallback::Nothing;
  }
  return cfg;
}

ApSettings ApSettings::from_values(const Json* task_modes, const Json* mode_cfg_value) {
  ApSettings s;
  s.chat = task_setting(task_modes, "chat");
  s.agent = task_setting(task_modes, "agent");
  s.draft = task_setting(task_modes, "draft");
  s.local = mode_cfg(mode_cfg_value, "local", Mode::Local);
  s.economy = mode_cfg(mode_cfg_value, "economy", Mode::Economy);
  s.best = mode_cfg(mode_cfg_value, "best", Mode::Best);
  s.free = mode_cfg(mode_cfg_value, "free", Mode::Free);
  return s;
}

// The pointer leads into this object and is valid only as long as it lives and the slot is not
// changed. Null means Manual or a mode with nothing stored.
const ModeCfg* ApSettings::cfg(Mode mode) const {
  const std::optional<ModeCfg>* slot = nullptr;
  switch (mode) {
  case Mode::Local:
    slot = &local;
    break;
  case Mode::Economy:
    slot = &economy;
    break;
  case Mode::Best:
    slot = &best;
    break;
  case Mode::Free:
    slot = &free;
    break;
  case Mode::Manual:
    return nullptr;
  }
  return slot && *slot ? &**slot : nullptr;
}

ModeCfg ApSettings::cfg_or_default(Mode mode) const {
  const ModeCfg* stored = cfg(mode);
  // The mode is passed on because the defaults depend on it.
  return stored ? *stored : ModeCfg::from_value(mode);
}

const std::optional<TaskSetting>& ApSettings::task(TaskKind kind) const {
  switch (kind) {
  case TaskKind::Chat:
    return chat;
  case TaskKind::Agent:
    return agent;
  case TaskKind::Draft:
    return draft;
  }
  return chat;
}

} // namespace ziruvevir
