// The command `hardware_snapshot`.
#pragma once

namespace shell {
class Dispatcher;
}

namespace hardware {

void register_commands(shell::Dispatcher& dispatcher);

} // namespace hardware
