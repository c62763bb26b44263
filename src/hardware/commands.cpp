/*
 * Registers the command that takes a hardware snapshot and answers with it as JSON.
 */
#include "hardware/commands.h"

#include "core/dispatcher.h"
#include "core/state.h"
#include "hardware/hw_state.h"

namespace hardware {

void register_commands(shell::Dispatcher& dispatcher) {
  dispatcher.add({.name = "hardware_snapshot",
                  .params = {shell::state_param<state::AppState>()},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    auto hw = ctx.app().hw;
                    // Start-up builds the state before the first command.
                    if (!hw) return to_json(HwSnapshot{});
                    // Held through the whole call, since snapshot() also replaces the stored
                    // samples that the next one measures from.
                    std::lock_guard lock(hw->mutex);
                    return to_json(hw->snapshot());
                  }});
}

} // namespace hardware
