// The user script injected at document start into every page of a window.
#pragma once

#include <string_view>

namespace platform::gtk {

// Gives the page `window.__CORVANTHIS__` with `invoke(cmd, args)` (a promise),
// `Channel` (serialised as "__CHANNEL__:<n>"), `listen(event, handler)` and
// `emit(event, payload)`, and hands link clicks that leave the window to the
// opener. Native answers arrive through `window.__CORVANTHIS_IPC__.deliver`.
extern const std::string_view bridge_script;

// The name of the script message handler the page posts calls to.
inline constexpr const char* message_handler = "corvanthis";

} // namespace platform::gtk
