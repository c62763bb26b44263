// The desktop mode: the windows, the start-up hook, the dispatcher and the
// window-event handler put together.
#pragma once

namespace shell {

// Runs the desktop program to its end; the event loop's result is the status.
int run_desktop(int argc, char** argv);

} // namespace shell
