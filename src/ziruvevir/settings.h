// The vocabulary of automatic model choice: modes, kinds of work, the user's
// per-mode tuning and per-kind overrides, read from the settings
// `ziruvevir_mode`, `ziruvevir_task_modes` and `ziruvevir_mode_cfg`.
// Reading never fails: anything unreadable keeps its default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/json.h"

namespace ziruvevir {

using Json = types::Json;

inline constexpr std::string_view kModeKey = "ziruvevir_mode";
inline constexpr std::string_view kTaskModesKey = "ziruvevir_task_modes";
inline constexpr std::string_view kModeCfgKey = "ziruvevir_mode_cfg";

struct Mode {
  enum Value : std::uint8_t { Local, Economy, Best, Free, Manual };
  constexpr Mode(Value v) : value(v) {}
  constexpr operator Value() const { return value; }
  // Trimmed "local", "economy", "best" or "free" (exact case); else Manual.
  static Mode parse(std::string_view text);
  // "local", "economy", "best", "free" or "manual"; nothing for other text.
  static std::optional<Mode> from_name(std::string_view text);
  Value value;
};

enum class TaskKind : std::uint8_t { Chat, Agent, Draft };
std::string_view kind_name(TaskKind kind); // "chat", "agent", "draft"
std::optional<TaskKind> kind_from_name(std::string_view text);

enum class Fallback : std::uint8_t { Local, Manual, Nothing };

struct ModeCfg {
  std::optional<double> max_price; // input plus output, dollars per million tokens
  std::vector<std::string> prefer;
  std::vector<std::string> never;
  std::uint64_t min_context = 0;
  bool require_tools_chat = false;
  bool allow_remote = false;
  bool rank_by_speed = false;
  bool include_unpriced = true;
  bool local_providers_free = true;
  bool evals_first = true;
  bool allow_cloud = true;
  bool busy_local = true;
  bool allow_logging = true;
  Fallback fallback = Fallback::Nothing;

  // The mode's tuning from a JSON object; the defaults when `value` is null
  // or not an object.
  static ModeCfg from_value(Mode mode, const Json* value = nullptr);
};

// A per-kind override: a mode, or a pinned model reference.
struct TaskSetting {
  std::optional<Mode> mode;
  std::string pinned; // set when `mode` is empty
};

struct ApSettings {
  std::optional<ModeCfg> local, economy, best, free;
  std::optional<TaskSetting> chat, agent, draft;

  static ApSettings from_values(const Json* task_modes, const Json* mode_cfg);
  // The stored tuning of a mode (never for Manual).
  const ModeCfg* cfg(Mode mode) const;
  // The stored tuning, or the mode's defaults.
  ModeCfg cfg_or_default(Mode mode) const;
  const std::optional<TaskSetting>& task(TaskKind kind) const;
};

} // namespace ziruvevir
