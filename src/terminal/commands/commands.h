// The commands `terminal_open`, `terminal_write`, `terminal_resize` and
// `terminal_close`, for the main window only.
#pragma once

namespace shell {
class Dispatcher;
}

namespace terminal {

void register_commands(shell::Dispatcher& dispatcher);

} // namespace terminal
