// The decisions of automatic model choice: one model with a reason and a
// source word, or nothing. All pure functions of an inventory.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/json.h"
#include "ziruvevir/inventory.h"

namespace ziruvevir {

struct ModelPick {
  std::string model;
  std::string reason;
  std::string source; // "setting", "lab", "price", "eval" or "free"
};

Json to_json(const ModelPick& pick);

// Honours a pin or mode override for the kind, else runs the global mode.
std::optional<ModelPick> pick(TaskKind kind, Mode global, const Inventory& inv);
// Runs one mode, ignoring the per-kind settings.
std::optional<ModelPick> pick_mode(TaskKind kind, Mode mode, const Inventory& inv);
// The best model on the local server (or a provider on this computer).
std::optional<ModelPick> pick_local(TaskKind kind, const Inventory& inv);
// Manual mode's choice.
std::optional<ModelPick> manual(TaskKind kind, const Inventory& inv);

// Economy mode without `include_unpriced` leaves out cloud models with no
// price (a provider on this computer only when it does not count as free).
bool economy_drops_unpriced(const ModeCfg& cfg, const Cand& cand);

// Why `pick_mode` gives nothing for the kind in `mode`, for the user: names
// what excluded the models and what to do. Meant for when it is empty.
std::string why_none(TaskKind kind, Mode mode, const Inventory& inv);

// "Lab grade A, 42 tok/s, local"; an ungraded cloud model reads "cloud".
std::string lab_reason(const Cand& cand);

// Three-way comparisons: negative when `a` goes first.
int local_order(TaskKind kind, const Cand& a, const Cand& b);
int ungraded_order_if_both(const Cand& a, const Cand& b);

// The free cloud models for the kind, in the order they are tried; `tried`
// holds the models already tried, of which the first is left out.
std::vector<Cand> free_pool(TaskKind kind, const Inventory& inv,
                            std::span<const std::string> tried = {});

// Position of `reference` in `list`, by exact text or by short name.
std::optional<std::size_t> pref_pos(std::string_view reference, std::span<const std::string> list,
                                    bool by_bare);

// "Nemotron 3.5 Super VL" for "...nemotron-3.5-super-vl:free".
std::string pretty_free(std::string_view reference);

} // namespace ziruvevir
