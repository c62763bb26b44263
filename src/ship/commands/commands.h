// The ship commands: `ship_plan`, `ship_execute`, `ship_records`.
#pragma once

namespace shell {
class Dispatcher;
}

namespace ship {

void register_commands(shell::Dispatcher& dispatcher);

} // namespace ship
