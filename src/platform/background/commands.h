// The commands of runs cut off by a quit: background_cut_off,
// background_dismiss_cut_off and background_resume_all.
#pragma once

namespace shell {
class Dispatcher;
}

namespace platform::background {

void register_commands(shell::Dispatcher& dispatcher);

} // namespace platform::background
