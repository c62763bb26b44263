/*
 * Replaces a model that answers with HTTP 429 and calls again. `run_with_fallback` collects the
 * models it has called and hands that list to `busy_fallback`, which looks first among free models
 * and then among local ones. A run makes at most three calls: the first and two switches.
 */
#include <algorithm>

#include <fmt/format.h>

#include "core/state.h"
#include "store/settings.h"
#include "text/text.h"
#include "ziruvevir/entry.h"

namespace ziruvevir {
namespace {

bool contains(std::span<const std::string> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

} // namespace

std::optional<ModelPick> busy_fallback(TaskKind kind, const Inventory& inv,
                                       std::span<const std::string> tried) {
  // Only the first switch may go to another free model. Once two models have been tried, the
  // choice is local or nothing.
  if (tried.size() < 2) {
    auto free = free_pool(kind, inv, tried);
    if (!free.empty())
      return ModelPick{
          std::string(free.front().name),
          fmt::format("Free model busy, switched to {}", pretty_free(free.front().name)), "free"};
  }
  // A missing Free configuration allows the local fallback; only one that is present with
  // `busy_local` off stops it.
  if (const ModeCfg* cfg = inv.settings.cfg(Mode::Free); cfg && !cfg->busy_local)
    return std::nullopt;

  // `pick_local` takes no list of tried models, so they are removed from a copy of the inventory.
  // Of the cloud models, only untried ones marked `host_local` stay.
  Inventory reduced = inv;
  std::erase_if(reduced.local_models,
                [&](const std::string& name) { return contains(tried, name); });
  std::erase_if(reduced.cloud_models, [&](const CloudModel& cloud) {
    return !cloud.host_local || contains(tried, cloud.id);
  });

  auto local = pick_local(kind, reduced);
  if (!local) return std::nullopt;
  local->reason = fmt::format("Free model busy, switched to {} ({})", local->model, local->reason);
  local->source = "lab";
  return local;
}

std::expected<std::string, std::string> run_with_fallback(state::AppState& app, TaskKind kind,
                                                          std::string model, std::string_view run,
                                                          const ModelCall& call) {
  std::vector<std::string> tried;
  std::vector<std::string> notes;
  std::expected<std::string, std::string> result;
  for (;;) {
    result = call(model);
    tried.push_back(model);
    // The model is recorded before this test, so the third call makes the size 3 and ends the loop
    // whatever its result. Other errors are returned without a switch.
    if (result || result.error().find("(HTTP 429)") == std::string::npos || tried.size() > 2) break;
    auto next = busy_fallback(kind, inventory(app), tried);
    if (!next) break;
    notes.push_back(std::move(next->reason));
    model = std::move(next->model);
  }
  if (!notes.empty() && app.db) {
    for (const auto& note : notes)
      store::log(*app.db, "info", "ziruvevir", fmt::format("{} (run {})", note, run));
    store::log(*app.db, "info", "ziruvevir",
               fmt::format("Answered by {} after {}.", model,
                           text::count_text(notes.size(), "switch", "switches")));
  }
  return result;
}

} // namespace ziruvevir
