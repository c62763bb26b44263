// The windows as the Host shows them: lookups, showing and hiding, positions
// and monitors, the activation policy.
#include <algorithm>

#include "platform/gtk/desktop.h"

namespace platform::gtk {

namespace {

// GDK gives the geometry in application pixels; Monitor carries device pixels. A monitor at x
// 1920, 1920 wide, with scale 2 becomes x 3840, 3840 wide.
Monitor physical(GdkMonitor* monitor) {
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  return Monitor{area.x * scale, area.y * scale, area.width * scale, area.height * scale};
}

} // namespace

// The pointer is borrowed from `windows_` and dies when the entry is erased, as the window's
// "destroy" handler does. Look it up again rather than keep it.
Desktop::Window* Desktop::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// Answers GTK's delete-event: FALSE lets GTK destroy the window, whose "destroy" handler then
// drops the entry; TRUE keeps it.
gboolean Desktop::on_delete(Window& window) {
  CloseAction action = hooks_.close_requested
                           ? hooks_.close_requested(app_, window.config.label)
                           : background::decide_close(window.config.label, true, 0);
  switch (action) {
  case CloseAction::Close:
    return FALSE;
  case CloseAction::Hide:
    // Only the widget is hidden: the entry, the view and its page live on, so show_window can
    // bring them back.
    gtk_widget_hide(window.window);
    return TRUE;
  case CloseAction::Keep:
    return TRUE;
  }
  return TRUE;
}

// A hidden main window counts as no parent, so nothing is attached to a window the user can't see.
GtkWindow* Desktop::parent_window() {
  Window* main = find("main");
  return main && gtk_widget_get_visible(main->window) ? GTK_WINDOW(main->window) : nullptr;
}

std::vector<std::string> Desktop::window_labels() {
  // The labels are copied inside on_main, so the caller never walks `windows_` itself.
  return on_main([this] {
    std::vector<std::string> labels;
    for (const auto& [label, w] : windows_)
      labels.push_back(label);
    return labels;
  });
}

std::optional<WindowInfo> Desktop::window_info(std::string_view label) {
  return on_main([this, label]() -> std::optional<WindowInfo> {
    Window* w = find(label);
    if (!w) return std::nullopt;
    GtkWindow* win = GTK_WINDOW(w->window);
    WindowInfo info;
    // GTK gives null for a window without a title, and a std::string must not be built from null.
    info.title = gtk_window_get_title(win) ? gtk_window_get_title(win) : "";
    info.visible = gtk_widget_get_visible(w->window);
    info.focused = gtk_window_is_active(win);
    info.maximized = gtk_window_is_maximized(win);
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    // Before the widget is realized there is no GdkWindow; the zero state then reports neither
    // minimized nor fullscreen.
    GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    info.minimized = state & GDK_WINDOW_STATE_ICONIFIED;
    info.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
    info.decorated = gtk_window_get_decorated(win);
    info.resizable = gtk_window_get_resizable(win);
    // GTK 3 has no getter for keep-above, so this is the configured value.
    info.always_on_top = w->config.always_on_top;
    // Position and size stay in application pixels, with the scale given beside them, unlike the
    // values of Monitor.
    gtk_window_get_position(win, &info.x, &info.y);
    gtk_window_get_size(win, &info.width, &info.height);
    info.scale = gtk_widget_get_scale_factor(w->window);
    return info;
  });
}

bool Desktop::window_exists(std::string_view label) {
  return on_main([this, label] { return find(label) != nullptr; });
}

bool Desktop::window_visible(std::string_view label) {
  return on_main([this, label] {
    Window* w = find(label);
    return w && gtk_widget_get_visible(w->window);
  });
}

// Shared by the four calls below. True means that the label was found, not that the action took
// effect. `act` is a plain function pointer, so a lambda passed here can't capture anything.
bool Desktop::act_on_window(std::string_view label, void (*act)(GtkWidget*)) {
  return on_main([this, label, act] {
    Window* w = find(label);
    if (!w) return false;
    act(w->window);
    return true;
  });
}

bool Desktop::show_window(std::string_view label) {
  return act_on_window(label, gtk_widget_show);
}

bool Desktop::hide_window(std::string_view label) {
  return act_on_window(label, gtk_widget_hide);
}

bool Desktop::focus_window(std::string_view label) {
  // Presenting also shows a hidden window, so no show_window is needed first.
  return act_on_window(label, [](GtkWidget* w) { gtk_window_present(GTK_WINDOW(w)); });
}

bool Desktop::unminimize_window(std::string_view label) {
  return act_on_window(label, [](GtkWidget* w) { gtk_window_deiconify(GTK_WINDOW(w)); });
}

std::expected<void, std::string> Desktop::create_quick_window() {
  return on_main([this]() -> std::expected<void, std::string> {
    // An open quick window is returned as it is, so a repeated call succeeds without making a
    // second one.
    auto w = create_window(config::quick_window());
    if (!w) return std::unexpected(w.error());
    return {};
  });
}

bool Desktop::move_window(std::string_view label, int x, int y) {
  return on_main([this, label, x, y] {
    Window* w = find(label);
    if (!w) return false;
    // The reverse of physical(): device pixels come in and GTK wants application pixels. With
    // scale 2, x 3001 becomes 1500, as the division drops the remainder.
    const int scale = std::max(1, gtk_widget_get_scale_factor(w->window));
    gtk_window_move(GTK_WINDOW(w->window), x / scale, y / scale);
    return true;
  });
}

std::expected<std::optional<Monitor>, std::string> Desktop::window_monitor(std::string_view label) {
  return on_main([this, label]() -> std::expected<std::optional<Monitor>, std::string> {
    Window* w = find(label);
    GdkWindow* gdk = w ? gtk_widget_get_window(w->window) : nullptr;
    // An unknown label and a window not yet realized give this same error; a realized window for
    // which GDK names no monitor is a success with an empty value.
    if (!gdk) return std::unexpected(std::string("the window is not on a screen yet"));
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
    if (!monitor) return std::optional<Monitor>();
    return std::optional(physical(monitor));
  });
}

std::expected<std::optional<Monitor>, std::string> Desktop::primary_monitor() {
  return on_main([]() -> std::expected<std::optional<Monitor>, std::string> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::unexpected(std::string("no display"));
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // X servers without a marked primary monitor: the first one stands in.
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
      monitor = gdk_display_get_monitor(display, 0);
    // A display without monitors is no error: the result is an empty value, while a missing
    // display fails.
    if (!monitor) return std::optional<Monitor>();
    return std::optional(physical(monitor));
  });
}

void Desktop::set_activation_policy(ActivationPolicy policy) {
  on_main([this, policy] {
    // Stored even when "main" is not open; the hint below is set only on a window that exists.
    policy_ = policy;
    // No Dock here: the accessory policy keeps "main" out of the taskbar.
    if (Window* main = find("main"))
      gtk_window_set_skip_taskbar_hint(GTK_WINDOW(main->window),
                                       policy == ActivationPolicy::Accessory);
  });
}

} // namespace platform::gtk
