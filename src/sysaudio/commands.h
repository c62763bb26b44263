// The commands `sysaudio_start` and `sysaudio_stop`.
#pragma once

namespace shell {
class Dispatcher;
}

namespace sysaudio {

void register_commands(shell::Dispatcher& dispatcher);

} // namespace sysaudio
