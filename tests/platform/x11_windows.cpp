/*
 * Asks the X server directly about windows and pixels, and sends synthetic close and key events to
 * a chosen window. Each call gets a fresh connection from open_display() and closes it before
 * returning; without a display the queries find nothing and the senders do nothing.
 * mapped_windows() keeps the server's stacking order, which on_top_at() relies on.
 */
#include "x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace x11_windows {

// Xlib's default error handler ends the process, so a window that vanishes between two requests
// would stop the test. The handler applies to the whole process, not just to this connection.
Display* open_display() {
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  return XOpenDisplay(nullptr);
}

std::vector<MappedWindow> mapped_windows() {
  std::vector<MappedWindow> out;
  Display* d = open_display();
  if (!d) return out;
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned count = 0;
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False),
       utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom net_pid = XInternAtom(d, "_NET_WM_PID", False);
  XQueryTree(d, root, &root, &parent, &children, &count);
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable) continue;
    MappedWindow w;
    w.id = children[i];
    w.x = attrs.x, w.y = attrs.y, w.width = attrs.width, w.height = attrs.height;
    Atom type;
    int format;
    unsigned long items, rest;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, children[i], net_name, 0, 1024, False, utf8, &type, &format, &items,
                           &rest, &data) == Success &&
        data) {
      w.title.assign(reinterpret_cast<char*>(data), items);
      XFree(data);
    }
    data = nullptr;
    if (XGetWindowProperty(d, children[i], net_pid, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &rest, &data) == Success &&
        data) {
      // Xlib hands over 32-bit properties as an array of longs, whatever the size of long. Without
      // the property the pid stays 0.
      if (items == 1) w.pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
      XFree(data);
    }
    out.push_back(w);
  }
  if (children) XFree(children);
  XCloseDisplay(d);
  return out;
}

// The last match wins. A window's right and bottom edges are exclusive: one at x 10 with width 5
// covers 10 to 14.
bool on_top_at(Window window, int x, int y) {
  Window top = 0;
  // The X server lists the root's children from the bottom of the stack up.
  for (const auto& w : mapped_windows())
    if (x >= w.x && x < w.x + w.width && y >= w.y && y < w.y + w.height) top = w.id;
  return top == window;
}

std::optional<std::array<int, 3>> screen_pixel(int x, int y) {
  Display* d = open_display();
  if (!d) return std::nullopt;
  std::optional<std::array<int, 3>> rgb;
  if (DefaultDepth(d, DefaultScreen(d)) >= 24) {
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image) {
      unsigned long p = XGetPixel(image, 0, 0);
      // The shifts expect red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7: 0x336699
      // gives 51, 102, 153.
      rgb = std::array<int, 3>{int((p & image->red_mask) >> 16), int((p & image->green_mask) >> 8),
                               int(p & image->blue_mask)};
      XDestroyImage(image);
    }
  }
  XCloseDisplay(d);
  return rgb;
}

std::optional<std::size_t> pixels_unlike(int x, int y, int width, int height,
                                         std::array<int, 3> rgb, int step) {
  Display* d = open_display();
  if (!d) return std::nullopt;
  std::optional<std::size_t> count;
  if (DefaultDepth(d, DefaultScreen(d)) >= 24) {
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image) {
      // Set only once the image is read, so 0 means that every sample matched and nullopt that
      // nothing was read.
      count = 0;
      // `step` must be positive; with 0 the loops would not end. A 10 by 10 area with step 4
      // samples offsets 0, 4 and 8 each way, nine pixels.
      for (int py = 0; py < height; py += step)
        for (int px = 0; px < width; px += step) {
          unsigned long p = XGetPixel(image, px, py);
          if (std::array<int, 3>{int((p & image->red_mask) >> 16),
                                 int((p & image->green_mask) >> 8),
                                 int(p & image->blue_mask)} != rgb)
            ++*count;
        }
      XDestroyImage(image);
    }
  }
  XCloseDisplay(d);
  return count;
}

void request_close(Window window) {
  Display* d = open_display();
  if (!d) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the message to the client that created the
  // window, which then decides how to close it.
  XSendEvent(d, window, False, NoEventMask, &event);
  XFlush(d);
  XCloseDisplay(d);
}

namespace {

// Presses and releases the key of `keysym` with the modifiers of `state`.
void send_key(Display* d, Window window, KeySym keysym, unsigned state) {
  XKeyEvent key{};
  key.display = d;
  key.window = window;
  key.root = DefaultRootWindow(d);
  key.subwindow = None;
  key.time = CurrentTime;
  key.same_screen = True;
  key.state = state;
  key.keycode = XKeysymToKeycode(d, keysym);
  for (int type : {KeyPress, KeyRelease}) {
    key.type = type;
    // Propagation is on: if no client selects key events on the window, the server passes the
    // event up to its ancestors.
    XSendEvent(d, window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask,
               reinterpret_cast<XEvent*>(&key));
  }
}

} // namespace

void send_ctrl_q(Window window) {
  Display* d = open_display();
  if (!d) return;
  send_key(d, window, XK_q, ControlMask);
  XSync(d, False);
  XCloseDisplay(d);
}

void send_text(Window window, const std::string& text) {
  Display* d = open_display();
  if (!d) return;
  for (char c : text) {
    const bool upper = c >= 'A' && c <= 'Z';
    // Keysyms of printable ASCII equal the character codes. A capital is sent as its small letter
    // with Shift: 'C' is XK_a + 2, which is XK_c. An underscore goes as Shift and minus, as on a
    // US keyboard.
    KeySym keysym = upper ? XK_a + (c - 'A') : static_cast<KeySym>(static_cast<unsigned char>(c));
    unsigned state = upper ? ShiftMask : 0;
    if (c == '_') keysym = XK_minus, state = ShiftMask;
    send_key(d, window, keysym, state);
  }
  XSync(d, False);
  XCloseDisplay(d);
}

void send_return(Window window) {
  Display* d = open_display();
  if (!d) return;
  send_key(d, window, XK_Return, 0);
  XSync(d, False);
  XCloseDisplay(d);
}

} // namespace x11_windows
