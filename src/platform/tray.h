// The tray: one indicator with the id "main" for the program's life, whose
// menu summarises the work in progress (live runs, pending approvals, an
// available update), with the main and quick windows it opens and the
// approvals watcher that keeps it current and posts the notices.
//
// Every writer of the tray record changes it under the slot's lock, takes a
// copy, unlocks, then applies the copy; `apply` talks to the host only.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/app.h"
#include "platform/host.h"

namespace platform::tray {

using platform::MenuRow;

// One live run as the tray shows it.
struct RunRow {
  std::string id;
  std::string label;
  bool operator==(const RunRow&) const = default;
};

// The tray record.
struct Handles {
  std::string icon = "main"; // the indicator's id
  std::vector<RunRow> runs;
  std::optional<std::string> update;
  std::size_t pending = 0;
  std::size_t others = 0;
};

// The application state's tray slot: empty until the tray is built.
struct Slot {
  std::mutex mutex;
  std::optional<Handles> handles;
};

std::string working_label(std::size_t n);
std::string approvals_label(std::size_t n);

// The menu rows: open, quick ask, the working count and up to five runs (then
// "  +{n} more…"), the approvals count, updates and quit, with separators.
std::vector<MenuRow> menu_spec(std::size_t pending, const std::optional<std::string>& update,
                               const std::vector<RunRow>& runs, std::size_t others);

// The short text beside the icon: "{n}!" while approvals wait, else empty.
std::string title_text(std::size_t pending);
// "Corvanthis", then the working and approvals labels when above zero, joined by " · ".
std::string tooltip_text(const Handles& handles);

// Rebuilds the menu, the label and the tooltip from a copy of the record.
// Failures of the host are dropped; each of the three calls is made.
void apply(Host& host, const Handles& handles);

// Creates the indicator with its first menu and handlers, then stores a fresh
// record in `app.tray`. The error is the host's.
std::expected<void, std::string> build(App& app);

// Stores the update text and applies the tray; nothing before the tray exists.
void set_update_label(App& app, std::optional<std::string> version);

// What a chosen menu item does.
void on_menu(App& app, std::string_view id);

// Regular policy; shows, unminimizes and focuses "main", then sends it
// "platform://navigate" with `path` when given; hides "quick".
void show_main(Host& host, const std::optional<std::string>& path);

struct Point {
  double x = 0, y = 0;
};
struct Position {
  int x = 0, y = 0;
  bool operator==(const Position&) const = default;
};
// The quick window's top-left corner on `monitor` (physical pixels) at scale
// `scale`: centred under (or above, in the lower half) the anchor, else at the
// top right; kept 8 pixels inside the monitor.
Position quick_position(const Monitor& monitor, double scale, std::optional<Point> anchor);

// Creates the quick window when needed, places it, shows and focuses it and
// sends "platform://quick-shown". A creation failure is logged ("tray", warn).
void show_quick(App& app, std::optional<Point> anchor);

// One watcher's memory between cycles.
class Watcher {
public:
  explicit Watcher(App& app) : app_(app) {}
  // Reads approvals, live runs and other work; applies the tray on a change;
  // after the first cycle collects and posts the notices.
  void cycle();
  // Cycles in which the tray was applied.
  std::size_t applied() const { return applied_; }

private:
  App& app_;
  std::unordered_map<std::string, std::string> runs_; // id -> label
  std::unordered_set<std::string> approvals_;
  bool first_ = true;
  std::size_t applied_ = 0;
};

// Starts the watcher thread: a cycle every 2 s until the handle is stopped.
std::jthread watch_approvals(App& app);

} // namespace platform::tray
