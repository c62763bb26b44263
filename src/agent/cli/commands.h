// The harness commands: the installed external programs and their sign-in.
#pragma once

namespace shell {
class Dispatcher;
}

namespace agent::cli {

void register_commands(shell::Dispatcher& dispatcher);

} // namespace agent::cli
