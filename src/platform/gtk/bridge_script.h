// The user script injected at document start into every page of a window.
#pragma once

#include <string>
#include <string_view>

namespace platform::gtk {

// Gives the page `window.__CORVANTHIS__` with `invoke(cmd, args)` (a promise),
// `Channel` (serialised as "__CHANNEL__:<n>"), `listen(event, handler)` and
// `emit(event, payload)`, and hands link clicks that leave the window to the
// opener. Native answers arrive through `window.__CORVANTHIS_IPC__.deliver`.
//
// The script runs in the top frame only, but every frame of the page can
// reach the message handler, frames that show project pages included. Each
// call therefore carries `key`, known only to the script (in its closure, out
// of reach of frames of other origins); the host drops calls without it.
std::string bridge_script(std::string_view key);

// A fresh random key for `bridge_script`: 32 lowercase hexadecimal digits.
std::string new_bridge_key();

// The name of the script message handler the page posts calls to.
inline constexpr const char* message_handler = "corvanthis";

} // namespace platform::gtk
