/*
 * Tracks running runs by id: a run calls `begin`, watches the flag it got and hands that same flag
 * back to `end`, while `stop` raises it through the map.
 */
#include "lab/state.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace lab {

state::StopFlag State::begin(const std::string& id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  runs_.insert_or_assign(id, flag);
  return flag;
}

void State::stop(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (auto it = runs_.find(id); it != runs_.end()) it->second->store(true);
}

void State::end(std::string_view id, const state::StopFlag& flag) {
  std::lock_guard lock(mutex_);
  // Shared pointers compare by address, so a replaced run's `end` finds the newer flag and leaves
  // that entry alone.
  if (auto it = runs_.find(id); it != runs_.end() && it->second == flag) runs_.erase(it);
}

State& state_of(state::AppState& app) {
  if (!app.lab) {
    // Start-up and corvanthis-ipc create it before dispatching anything.
    std::fputs("[corvanthis] the lab state was never created\n", stderr);
    std::abort();
  }
  return *app.lab;
}

} // namespace lab
