// The harness commands: the installed external programs and their sign-in.
#pragma once

namespace shell {
class Dispatcher;
}

namespace agent {

void register_harness_commands(shell::Dispatcher& dispatcher);

} // namespace agent
