// The skills page's commands: list, read, create, reveal, open the folder.
#pragma once

namespace shell {
class Dispatcher;
}

namespace skills {

void register_commands(shell::Dispatcher& dispatcher);

} // namespace skills
