// The X server's view of the test display: mapped top-level windows, screen
// pixels, and the events a window manager or a keyboard would send.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <X11/Xlib.h>

namespace x11_windows {

struct MappedWindow {
  Window id = 0;
  std::string title;
  long pid = 0;
  int x = 0, y = 0, width = 0, height = 0;
};

// Windows of other tests' programs come and go while these helpers look at
// the display; a vanished window is not an error here.
Display* open_display();

// The viewable top-level windows and their titles, as the X server sees them.
std::vector<MappedWindow> mapped_windows();

// Whether `window` is the topmost viewable window at the screen point: other
// tests' windows may lie over it.
bool on_top_at(Window window, int x, int y);

// RGB of a screen pixel; nullopt on screens shallower than 24 bits.
std::optional<std::array<int, 3>> screen_pixel(int x, int y);

// How many pixels of the screen area, sampled every `step` pixels each way,
// differ from `rgb`; read with one request. Nothing on shallower screens.
std::optional<std::size_t> pixels_unlike(int x, int y, int width, int height,
                                         std::array<int, 3> rgb, int step);

// What a window manager sends when the user closes a window.
void request_close(Window window);

// Sends Ctrl+Q to `window` itself, not through the input focus that parallel
// tests share. The program needs GDK_CORE_DEVICE_EVENTS=1 to take it.
void send_ctrl_q(Window window);

// Types `text` (ASCII letters, digits and the punctuation of paths) into
// `window`, the same way; and presses Return.
void send_text(Window window, const std::string& text);
void send_return(Window window);

} // namespace x11_windows
