// Closing the main window: hide it while background running is on, hold it
// while work is running, otherwise let it close.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/host.h"
#include "platform/tray.h"
#include "types/agent_config.h"
#include "types/json.h"

namespace platform {

enum class CloseAction {
  Close, // let the window close
  Hide,  // hold the close and hide the window
  Keep,  // hold the close; the handler has started its own quit request
};

} // namespace platform

namespace platform::background {

// The four background preferences. Each key holds a JSON boolean; a missing
// key or any other JSON value gives the default.
struct Settings {
  bool keep_running = true;
  bool notify = true;
  bool auto_resume = false;
  bool show_names = false;

  // `get` answers the stored value of a settings key, nullopt when absent.
  static Settings load(const std::function<std::optional<types::Json>(std::string_view)>& get);
};

// What the close handler reads and changes outside the window system.
struct CloseServices {
  std::function<std::optional<types::Json>(std::string_view)> get_setting;
  std::function<void(std::string_view, const types::Json&)> set_setting;
  // Agents, flows, evaluations and arenas working now.
  std::function<std::size_t()> working;
  // Starts the quit request (it asks the user first).
  std::function<void()> request_quit;
  // A warning for the activity log.
  std::function<void(std::string_view)> warn;
  // Whether a tray host shows the tray icon; unset counts as shown.
  std::function<bool()> tray_host;
  // Whether the phone server is on.
  std::function<bool()> serving_phone;
};

// True when a StatusNotifierWatcher owns its name on the session bus.
bool tray_host_present();

// The window-event handler's close request: "main" hides while background
// running is on and posts the one-time hint; with it off a close while work is
// running is held and the quit request runs; everything else closes. Without
// a tray host a hidden window could not be found again, so background running
// counts as off unless the phone server is on; then the window hides with a
// one-time notice of its own.
CloseAction handle_close(Host& host, std::string_view label, const CloseServices& services);

// The decision for a close request of the window `label` with `working` runs,
// flows, evaluations and arenas busy. Only "main" is ever held.
CloseAction decide_close(std::string_view label, bool keep_running, std::size_t working);

// Work a quit would stop: live agent runs, and flows, evaluations and arenas.
struct WorkCounts {
  std::size_t agents = 0;
  std::size_t other = 0;
};

struct QuitServices {
  std::function<WorkCounts()> working;
};

// True while a quit or restart confirmation is on screen.
inline std::atomic<bool> DIALOG_OPEN{false};

// The live runs that are "running" or "waiting_approval", oldest start first,
// labelled by the objective's first line (44 characters, then "…"; "Untitled
// run" when blank).
std::vector<tray::RunRow> active_runs(std::vector<types::AgentSessionSummary> live);
std::string run_label(std::string_view objective);

std::size_t other_busy(const App& app);
// (live runs that count as working, other work)
WorkCounts working_now(const App& app);

// Posts one notification; a failure goes to the activity log as a warning.
// Callers check the `notify` setting first.
void send(const App& app, std::string_view title, std::string_view body);

// Shows the warning dialog on a thread of its own and runs `action` there
// when the user confirms; DIALOG_OPEN is cleared when the dialog closes.
void confirm_then(Host& host, std::string title, std::string text, std::string confirm_label,
                  std::function<void()> action);

// The quit request with the work counts of `app`.
void request_quit(App& app);

// update_restart: restarts at once when nothing works, else asks first
// ("Restart Corvanthis?"), one dialog at a time.
void request_restart(App& app);

// The close handler's services from `app`.
CloseServices close_services(App& app);

// The confirmation text for the work counts; nullopt when nothing is working.
std::optional<std::string> quit_confirm_text(std::size_t agents, std::size_t other);

// The one quit request of the application menu, the tray and the close
// handler. Returns at once: with nothing working the application exits with
// status 0; otherwise "main" is shown and a confirmation runs on a thread of
// its own (one at a time), quitting when the user confirms. `host` outlives
// the dialog.
void request_quit(Host& host, const QuitServices& services);

} // namespace platform::background
