// The work-thread commands: `thread_probe`, `thread_info`, `thread_remove`.
#pragma once

namespace shell {
class Dispatcher;
}

namespace threads {

void register_commands(shell::Dispatcher& dispatcher);

} // namespace threads
