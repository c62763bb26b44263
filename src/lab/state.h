// The registry of running lab probe runs and model-arena runs: run id to
// cancel flag. One per process, in the application state's `lab`; its mutex
// is held only inside each operation.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/state.h"

namespace lab {

class State {
public:
  // A fresh lowered flag under `id`; a flag already there is replaced and left as it was.
  state::StopFlag begin(const std::string& id);
  // Raises the flag under `id`, if any.
  void stop(std::string_view id);
  // Removes `id`'s entry while it still holds `flag`: a newer run that took
  // the id stays registered.
  void end(std::string_view id, const state::StopFlag& flag);

private:
  std::mutex mutex_;
  std::map<std::string, state::StopFlag, std::less<>> runs_;
};

// The application's registry; start-up creates it before any command runs.
State& state_of(state::AppState& app);

} // namespace lab
