/*
 * Builds the tray's menu, label and tooltip from one shared record, routes menu clicks, places the
 * quick-ask window and polls for changes. build creates the tray and stores an empty record; the
 * watcher and set_update_label then change it under its mutex and pass a copy to apply after
 * unlocking. Without a record both leave the tray alone. The watcher also compares successive
 * polls to decide which notifications to send.
 */
#include "platform/tray.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>

#include <fmt/format.h>

#include "platform/background.h"
#include "text/text.h"

namespace platform::tray {

std::string working_label(std::size_t n) {
  if (n == 0) return "No agents working";
  if (n == 1) return "1 agent working";
  return fmt::format("{} agents working", n);
}

std::string approvals_label(std::size_t n) {
  if (n == 0) return "No pending approvals";
  if (n == 1) return "1 pending approval\u2026";
  return fmt::format("{} pending approvals\u2026", n);
}

// The ids are the contract with on_menu, so a changed id must change there too. The others count
// only adds to the total: seven runs and two others read "9 agents working", then five run rows
// and "+2 more…".
std::vector<MenuRow> menu_spec(std::size_t pending, const std::optional<std::string>& update,
                               const std::vector<RunRow>& runs, std::size_t others) {
  auto item = [](std::string id, std::string label, bool enabled = true) {
    return MenuRow{.id = std::move(id), .label = std::move(label), .enabled = enabled};
  };
  const MenuRow separator{.separator = true, .enabled = false};
  std::vector<MenuRow> rows{item("open", "Open Corvanthis"), item("quick", "Quick ask\u2026"),
                            separator, item("working", working_label(runs.size() + others), false)};
  for (std::size_t i = 0; i < runs.size() && i < 5; ++i)
    rows.push_back(item("run:" + runs[i].id, "  " + runs[i].label));
  if (runs.size() > 5)
    rows.push_back(item("more", fmt::format("  +{} more\u2026", runs.size() - 5)));
  rows.push_back(separator);
  rows.push_back(item("approvals", approvals_label(pending), pending > 0));
  rows.push_back(separator);
  if (update) {
    std::string_view v = *update;
    // Removes the tag's own "v", so "v1.2.0" and "1.2.0" both show as "v1.2.0".
    v = text::ascii_trim_start(v, "v");
    rows.push_back(item("updates", fmt::format("Update available: v{}\u2026", v)));
  } else {
    rows.push_back(item("updates", "Check for updates\u2026"));
  }
  rows.push_back(item("quit", "Quit Corvanthis"));
  return rows;
}

std::string title_text(std::size_t pending) {
  return pending > 0 ? fmt::format("{}!", pending) : std::string();
}

// Two runs, one other and one approval give "Corvanthis · 3 agents working · 1 pending approval…";
// a count of zero drops its part.
std::string tooltip_text(const Handles& handles) {
  std::string text = "Corvanthis";
  if (std::size_t working = handles.runs.size() + handles.others; working > 0)
    text += " \u00b7 " + working_label(working);
  if (handles.pending > 0) text += " \u00b7 " + approvals_label(handles.pending);
  return text;
}

void apply(Host& host, const Handles& handles) {
  // Each call is made whatever the others gave; the tray keeps what it had.
  (void)host.tray_set_menu(
      menu_spec(handles.pending, handles.update, handles.runs, handles.others));
  (void)host.tray_set_label(title_text(handles.pending));
  (void)host.tray_set_title(tooltip_text(handles));
}

std::expected<void, std::string> build(App& app) {
  auto rows = menu_spec(0, std::nullopt, {}, 0);
  // Both handlers hold the App by reference, so it must outlive the tray.
  TrayHandlers handlers{.on_item = [&app](const std::string& id) { on_menu(app, id); },
                        // The indicator's middle click stands in for the icon click.
                        .on_secondary = [&app] { show_quick(app, std::nullopt); }};
  if (auto created = app.host.tray_create("main", "Corvanthis", rows, std::move(handlers));
      !created)
    return created;
  // Reached only once the tray exists, so a failed creation stores no record. An existing slot is
  // kept and its record reset.
  if (!app.tray) app.tray = std::make_shared<Slot>();
  std::lock_guard lock(app.tray->mutex);
  app.tray->handles = Handles{};
  return {};
}

void set_update_label(App& app, std::optional<std::string> version) {
  if (!app.tray) return;
  // The copy lets the host calls run outside the lock, so a slow one does not block the watcher's
  // access to the record.
  Handles copy;
  {
    std::lock_guard lock(app.tray->mutex);
    if (!app.tray->handles) return;
    app.tray->handles->update = std::move(version);
    copy = *app.tray->handles;
  }
  apply(app.host, copy);
}

// "run:42" opens "/agents?id=42". An id that matches nothing here has no effect.
void on_menu(App& app, std::string_view id) {
  if (id == "quick") return show_quick(app, std::nullopt);
  if (id == "open") return show_main(app.host, std::nullopt);
  if (id == "more" || id == "approvals") return show_main(app.host, "/agents");
  if (id.starts_with("run:")) return show_main(app.host, "/agents?id=" + std::string(id.substr(4)));
  if (id == "updates") {
    show_main(app.host, "/settings");
    app.host.emit("main", "platform://check-updates", nullptr);
    return;
  }
  if (id == "quit") background::request_quit(app);
}

void show_main(Host& host, const std::optional<std::string>& path) {
  host.set_activation_policy(ActivationPolicy::Regular);
  if (host.window_exists("main")) {
    host.show_window("main");
    host.unminimize_window("main");
    host.focus_window("main");
    if (path) host.emit("main", "platform://navigate", *path);
  }
  // The quick window is hidden even when there is no main window to show.
  if (host.window_exists("quick")) host.hide_window("quick");
}

namespace {

int pixel(double value) {
  double r = std::round(value); // halves away from zero
  // Converting a double outside int's range is undefined behaviour, so large values stop at the
  // limits.
  if (r >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (r <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(r);
}

double clamp_low_first(double v, double low, double high) {
  // A window larger than its monitor makes high less than low; low then wins and keeps the left or
  // top edge in view.
  if (high < low) high = low;
  return v < low ? low : v > high ? high : v;
}

} // namespace

// Centres the window on the anchor, below it in the monitor's upper half and above it otherwise,
// with an 8 pixel margin. On a 1920x1080 monitor at 0,0 with scale 1 and no anchor, the anchor
// becomes (1714, 8) and the window lands at (1524, 16).
Position quick_position(const Monitor& m, double scale, std::optional<Point> anchor) {
  const double w = 380 * scale, h = 460 * scale;
  const double mx = m.x, my = m.y, mw = m.width, mh = m.height;
  Point a = anchor ? *anchor : Point{mx + mw - 16 * scale - w / 2, my + 8};
  double x = clamp_low_first(a.x - w / 2, mx + 8, mx + mw - w - 8);
  double y = a.y < my + mh / 2 ? a.y + 8 : a.y - h - 8;
  y = clamp_low_first(y, my + 8, my + mh - h - 8);
  return {pixel(x), pixel(y)};
}

void show_quick(App& app, std::optional<Point> anchor) {
  Host& host = app.host;
  if (!host.window_exists("quick")) {
    if (auto created = host.create_quick_window(); !created) {
      app.log("warn", "tray",
              fmt::format("Could not open the quick-ask window: {}", created.error()));
      return;
    }
  }
  auto monitor = host.window_monitor("quick");
  if (!monitor) monitor = host.primary_monitor();
  // The query can fail or succeed without a monitor, so both layers are tested. With neither
  // source giving one, the window is shown without being moved.
  if (monitor && *monitor) {
    auto info = host.window_info("quick");
    double scale = info && info->scale > 0 ? info->scale : 1.0;
    Position at = quick_position(**monitor, scale, anchor);
    host.move_window("quick", at.x, at.y);
  }
  host.show_window("quick");
  host.focus_window("quick");
  host.emit("quick", "platform://quick-shown", nullptr);
}

// One poll: refreshes the tray if the counts or runs changed, then works out notices against the
// previous poll, replaces the remembered state and sends.
void Watcher::cycle() {
  const Work& work = app_.work;
  auto approvals = work.approvals ? work.approvals() : std::vector<Approval>{};
  auto live = background::active_runs(work.live_runs ? work.live_runs()
                                                     : std::vector<types::AgentSessionSummary>{});
  const std::size_t others = background::other_busy(app_);

  if (app_.tray) {
    std::optional<Handles> copy;
    {
      std::lock_guard lock(app_.tray->mutex);
      auto& record = app_.tray->handles;
      // An unchanged poll leaves copy empty, so the menu is not rebuilt every two seconds.
      if (record && (record->pending != approvals.size() || record->runs != live ||
                     record->others != others)) {
        record->pending = approvals.size();
        record->runs = live;
        record->others = others;
        copy = *record;
      }
    }
    if (copy) {
      apply(app_.host, *copy);
      ++applied_;
    }
  }

  struct Notice {
    std::string title;
    std::string label;
    std::optional<std::string> summary; // approvals only
  };
  std::vector<Notice> notices;
  std::unordered_map<std::string, std::string> now_runs;
  for (const auto& row : live)
    now_runs.emplace(row.id, row.label);
  // The first cycle only fills the memory; otherwise approvals already waiting at the start would
  // each raise a notice.
  if (!first_) {
    // A run remembered from the last poll but no longer live has ended. States other than "done"
    // and "failed" pass without a notice.
    for (const auto& [id, label] : runs_) {
      if (now_runs.contains(id)) continue;
      auto state = work.final_state ? work.final_state(id) : std::nullopt;
      if (state == "done") notices.push_back({"An agent finished", label, std::nullopt});
      if (state == "failed") notices.push_back({"An agent failed", label, std::nullopt});
    }
    for (const auto& item : approvals) {
      if (approvals_.contains(item.id)) continue;
      std::string label = item.source;
      if (item.session_id) {
        // runs_ still holds the previous poll here. The current runs are tried next, for a run
        // that appeared together with its approval; failing both, the approval's source is the
        // label.
        if (auto it = runs_.find(*item.session_id); it != runs_.end())
          label = it->second;
        else if (auto now = now_runs.find(*item.session_id); now != now_runs.end())
          label = now->second;
      }
      notices.push_back(
          {item.session_id ? "An agent needs an approval" : "A flow needs an approval", label,
           item.summary});
    }
  }
  // The memory is replaced before the early returns below, so a notice held back by the settings
  // or a focused window is not sent on a later poll.
  approvals_.clear();
  for (const auto& item : approvals)
    approvals_.insert(item.id);
  runs_ = std::move(now_runs);
  first_ = false;
  if (notices.empty()) return;

  auto settings =
      background::Settings::load(work.get_setting ? work.get_setting : [](std::string_view) {
        return std::optional<types::Json>();
      });
  if (!settings.notify) return;
  // All three conditions must hold to stay silent; if the window query fails, the notices go out.
  if (auto main = app_.host.window_info("main");
      main && main->visible && !main->minimized && main->focused)
    return; // the user is looking at the window
  for (const auto& n : notices) {
    // With names off, neither label nor summary leaves the program. With them on, an approval
    // reads "label: summary" and a finished run just its label.
    std::string body = !settings.show_names ? std::string("Open Corvanthis to see it.")
                       : n.summary          ? n.label + ": " + *n.summary
                                            : n.label;
    background::send(app_, n.title, body);
  }
}

std::jthread watch_approvals(App& app) {
  // The thread holds the App by reference, so the returned jthread, whose destructor requests a
  // stop and joins, must go first. The first cycle comes after one two-second wait.
  return std::jthread([&app](std::stop_token stop) {
    Watcher watcher(app);
    // Guards no data; the condition variable needs a lock to wait on.
    std::mutex mutex;
    std::condition_variable_any wake;
    while (true) {
      {
        std::unique_lock lock(mutex);
        // The sleep continues through spurious wake-ups; a stop ends it.
        if (wake.wait_for(lock, stop, std::chrono::seconds(2), [] { return false; }) ||
            stop.stop_requested())
          return;
      }
      watcher.cycle();
    }
  });
}

} // namespace platform::tray
