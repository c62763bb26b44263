// Closing the main window: hide it while background running is on, hold it
// while work is running, otherwise let it close.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "types/json.h"

namespace platform {

enum class CloseAction {
  Close, // let the window close
  Hide,  // hold the close and hide the window
  Keep,  // hold the close; the handler has started its own quit request
};

} // namespace platform

namespace platform::background {

// The four background preferences. Each key holds a JSON boolean; a missing
// key or any other JSON value gives the default.
struct Settings {
  bool keep_running = true;
  bool notify = true;
  bool auto_resume = false;
  bool show_names = false;

  // `get` answers the stored value of a settings key, nullopt when absent.
  static Settings load(const std::function<std::optional<types::Json>(std::string_view)>& get);
};

// The decision for a close request of the window `label` with `working` runs,
// flows, evaluations and arenas busy. Only "main" is ever held.
CloseAction decide_close(std::string_view label, bool keep_running, std::size_t working);

} // namespace platform::background
