// The seam between the core and the desktop: windows, dialogs, notifications,
// the opener, window events and launch at login.
//
// `gtk::Host` is the real one, `headless::Host` records calls for tests. Every
// method may be called from any thread; the GTK host carries window work out on
// the GTK thread. Dialogs block the calling thread until the user answers, so
// callers run them off the GTK thread (the command thread does).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/json.h"

namespace platform {

using Json = types::Json;

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions; // without the dot: "png"
};

struct OpenDialogOptions {
  std::string title;
  std::optional<std::filesystem::path> default_path;
  std::vector<FileFilter> filters;
  bool directory = false;
  bool multiple = false;
};

struct SaveDialogOptions {
  std::string title;
  std::optional<std::filesystem::path> default_path; // folder, or folder and file name
  std::vector<FileFilter> filters;
};

enum class MessageKind { Info, Warning, Error };

struct MessageOptions {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  std::string ok_label = "OK";
  std::string cancel_label = "Cancel"; // confirm only
};

// One row of the tray menu: a separator, or an item whose id comes back when
// it is chosen.
struct MenuRow {
  bool separator = false;
  std::string id;
  std::string label;
  bool enabled = true;
  bool operator==(const MenuRow&) const = default;
};

// What the tray reports: a chosen menu item's id, or the secondary activation
// (a middle click on the icon).
struct TrayHandlers {
  std::function<void(const std::string& id)> on_item;
  std::function<void()> on_secondary;
};

// A monitor's whole area in physical pixels.
struct Monitor {
  int x = 0, y = 0, width = 0, height = 0;
};

// Regular: "main" is in the taskbar. Accessory: the program lives in the
// tray and "main" stays out of the taskbar.
enum class ActivationPolicy { Regular, Accessory };

struct WindowInfo {
  std::string title;
  bool visible = false, focused = false, maximized = false, minimized = false;
  bool fullscreen = false, decorated = true, resizable = true, always_on_top = false;
  int x = 0, y = 0;          // outer position, logical pixels
  int width = 0, height = 0; // inner size, logical pixels
  int scale = 1;
};

class Host {
public:
  virtual ~Host() = default;

  // Windows by label ("main", "quick"). False when no window has the label.
  virtual std::vector<std::string> window_labels() = 0;
  virtual std::optional<WindowInfo> window_info(std::string_view label) = 0;
  virtual bool window_exists(std::string_view label) = 0;
  virtual bool window_visible(std::string_view label) = 0;
  virtual bool show_window(std::string_view label) = 0;
  virtual bool hide_window(std::string_view label) = 0;
  virtual bool focus_window(std::string_view label) = 0;
  virtual bool unminimize_window(std::string_view label) = 0;
  // Creates the quick-ask window when it does not exist yet; it stays hidden.
  virtual std::expected<void, std::string> create_quick_window() = 0;

  // Moves the window's outer top-left corner, in physical pixels.
  virtual bool move_window(std::string_view label, int x, int y) = 0;
  // The monitor a window is on; nullopt when it is on none. The error: the
  // query itself failed.
  virtual std::expected<std::optional<Monitor>, std::string>
  window_monitor(std::string_view label) = 0;
  virtual std::expected<std::optional<Monitor>, std::string> primary_monitor() = 0;
  virtual void set_activation_policy(ActivationPolicy policy) = 0;

  // The tray icon, an indicator with the id `id` (one per program). The label
  // is the short text beside the icon ("" for none), the title its tooltip.
  virtual std::expected<void, std::string> tray_create(std::string_view id, std::string_view title,
                                                       const std::vector<MenuRow>& rows,
                                                       TrayHandlers handlers) = 0;
  virtual std::expected<void, std::string> tray_set_menu(const std::vector<MenuRow>& rows) = 0;
  virtual std::expected<void, std::string> tray_set_label(std::string_view label) = 0;
  virtual std::expected<void, std::string> tray_set_title(std::string_view title) = 0;

  // Sends a window event ("platform://navigate") to the pages of one window.
  virtual void emit(std::string_view label, std::string_view event, const Json& payload) = 0;

  // Native dialogs; nullopt when the user cancelled.
  virtual std::optional<std::vector<std::filesystem::path>>
  open_dialog(const OpenDialogOptions& options) = 0;
  virtual std::optional<std::filesystem::path> save_dialog(const SaveDialogOptions& options) = 0;
  virtual void message(const MessageOptions& options) = 0;
  // True when the user chose the OK button.
  virtual bool confirm(const MessageOptions& options) = 0;
  // The same without waiting: the dialog is shown from the window event loop,
  // which keeps running, and `answered` runs there with the user's choice.
  virtual void confirm_async(const MessageOptions& options,
                             std::function<void(bool confirmed)> answered) = 0;

  virtual std::expected<void, std::string> notify(std::string_view title,
                                                  std::string_view body) = 0;

  // The desktop's default handler. Callers check addresses against the
  // opener's scope first.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
  virtual std::expected<void, std::string> open_path(const std::filesystem::path& path) = 0;
  virtual std::expected<void, std::string> reveal(const std::filesystem::path& path) = 0;

  // Launch at login with the single argument `--hidden`.
  virtual std::expected<void, std::string> autostart_enable() = 0;
  virtual std::expected<void, std::string> autostart_disable() = 0;
  virtual std::expected<bool, std::string> autostart_enabled() = 0;

  // The application menu's own Quit item "app-quit" ("Quit Corvanthis",
  // CmdOrCtrl+Q); `on_quit` runs on the GTK thread each time it is chosen.
  virtual std::expected<void, std::string> install_app_menu(std::function<void()> on_quit) = 0;

  // Ends the event loop; the loop's result becomes the exit status.
  virtual void exit(int code) = 0;
  // Ends the event loop like exit(0); after the exit steps the program starts
  // again in place with the same arguments.
  virtual void restart() = 0;
};

} // namespace platform
