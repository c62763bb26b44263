// The flows commands of this module: validation, the flow files and
// templates, and the run history.
#pragma once

namespace shell {
class Dispatcher;
}

namespace flows {

void register_commands(shell::Dispatcher& dispatcher);

} // namespace flows
