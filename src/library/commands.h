// The library page's commands.
#pragma once

namespace shell {
class Dispatcher;
}

namespace library {

void register_commands(shell::Dispatcher& dispatcher);

} // namespace library
