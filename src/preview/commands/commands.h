// The preview commands: `preview_open` and `preview_stop`.
#pragma once

namespace shell {
class Dispatcher;
}

namespace preview {

void register_commands(shell::Dispatcher& dispatcher);

} // namespace preview
