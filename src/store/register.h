// The main database's commands: settings, chats, projects, activity log.
#pragma once

namespace shell {
class Dispatcher;
}

namespace store {

void register_commands(shell::Dispatcher& dispatcher);

} // namespace store
