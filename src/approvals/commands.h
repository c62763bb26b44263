// The approvals queue's commands: `approvals_list` and `approvals_resolve`.
#pragma once

namespace shell {
class Dispatcher;
}

namespace approvals {

void register_commands(shell::Dispatcher& dispatcher);

} // namespace approvals
