// The desktop integration's window commands: reveal and save-as, the main and
// quick windows, and the restart after an update. They reach the desktop
// through the registered `platform::App`.
#pragma once

namespace shell {
class Dispatcher;
}

namespace platform {

void register_commands(shell::Dispatcher& dispatcher);

} // namespace platform
