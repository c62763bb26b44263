/*
 * Decides what happens when the main window is closed, and asks before a quit or restart that
 * would stop running work. A close goes through handle_close, which gathers the settings, the work
 * count and the tray state, lets decide_close choose, then hides the window or starts the quit
 * request. Quit and restart share the confirmation text, the dialog thread and the DIALOG_OPEN
 * flag, which the request sets and the dialog thread clears. The functions taking an App supply
 * these steps with the application's own callbacks.
 */
#include "platform/background.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <gio/gio.h>

#include "text/text.h"

namespace platform::background {

Settings Settings::load(const std::function<std::optional<types::Json>(std::string_view)>& get) {
  Settings s;
  auto flag = [&](std::string_view key, bool fallback) {
    auto value = get(key);
    return value && value->is_boolean() ? value->get<bool>() : fallback;
  };
  s.keep_running = flag("background_keep_running", s.keep_running);
  s.notify = flag("background_notify", s.notify);
  s.auto_resume = flag("background_auto_resume", s.auto_resume);
  s.show_names = flag("background_show_names", s.show_names);
  return s;
}

CloseAction decide_close(std::string_view label, bool keep_running, std::size_t working) {
  if (label != "main") return CloseAction::Close;
  if (keep_running) return CloseAction::Hide;
  return working == 0 ? CloseAction::Close : CloseAction::Keep;
}

// Other windows return before any service is called. For "main", get_setting and set_setting must
// be set, as they are called without a test; the other services may be empty.
CloseAction handle_close(Host& host, std::string_view label, const CloseServices& services) {
  if (label != "main") return CloseAction::Close;
  std::size_t working = services.working ? services.working() : 0;
  const bool tray = !services.tray_host || services.tray_host();
  // Without a tray host the keep_running setting is not consulted. With the phone server off and 2
  // runs working, keep is false, decide_close gives Keep and the quit request starts; with the
  // server on, the window hides whatever the count.
  const bool keep = tray ? Settings::load(services.get_setting).keep_running
                         : services.serving_phone && services.serving_phone();
  auto action = decide_close(label, keep, working);
  if (action == CloseAction::Keep && services.request_quit) services.request_quit();
  if (action != CloseAction::Hide) return action;

  host.hide_window(label);
  host.set_activation_policy(ActivationPolicy::Accessory);
  // Read again: each hint goes out at most once per settings store, and only
  // while notifications are on.
  if (!Settings::load(services.get_setting).notify) return action;
  const std::string_view key = tray ? "background_hint_shown" : "background_no_tray_hint_shown";
  auto shown = services.get_setting(key);
  if (shown && shown->is_boolean() && shown->get<bool>()) return action;
  // Marked before posting, so a notification that fails is logged once and not tried again at the
  // next close.
  services.set_setting(key, true);
  auto posted = tray ? host.notify("Corvanthis is still running",
                                   "Corvanthis is still running in the menu bar. Quit from there.")
                     : host.notify("Corvanthis is still running",
                                   "Corvanthis keeps running for your phone. Launch it again to "
                                   "show this window.");
  if (!posted && services.warn)
    services.warn(fmt::format("Could not show a notification: {}", posted.error()));
  return action;
}

// Waits up to 2000 ms for the bus to reply. No session bus, an error or a timeout all answer
// false, which handle_close takes as no tray.
bool tray_host_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

std::optional<std::string> quit_confirm_text(std::size_t agents, std::size_t other) {
  if (agents == 0 && other == 0) return std::nullopt;
  if (other == 0) {
    if (agents == 1) return "1 agent is working. Quit and stop it? (It can resume next launch.)";
    return fmt::format("{} agents are working. Quit and stop them? (They can resume next launch.)",
                       agents);
  }
  // Counts of 2 and 1 give "3 running (2 agents, 1 flow, eval or arena run)". request_restart
  // searches these texts for "Quit and stop", so each wording has to keep that phrase.
  return fmt::format("{} running ({} agent{}, {} flow, eval or arena run{}). Quit and stop them? "
                     "(Agents can resume next launch.)",
                     agents + other, agents, agents == 1 ? "" : "s", other, other == 1 ? "" : "s");
}

namespace {

void exit_now(Host& host) {
  host.exit(0);
}

} // namespace

void confirm_then(Host& host, std::string title, std::string text, std::string confirm_label,
                  std::function<void()> action) {
  // The dialog blocks this thread only; the host carries it to the GTK
  // thread, whose loop keeps running. The host outlives the program's threads.
  std::thread([&host, title = std::move(title), text = std::move(text),
               confirm_label = std::move(confirm_label), action = std::move(action)] {
    bool confirmed = host.confirm(MessageOptions{.title = title,
                                                 .message = text,
                                                 .kind = MessageKind::Warning,
                                                 .ok_label = confirm_label,
                                                 .cancel_label = "Keep working"});
    // Cleared whether or not the user confirmed; left set, it would make later requests return
    // without asking while work is running.
    DIALOG_OPEN = false;
    if (confirmed && action) action();
  }).detach();
}

void request_quit(Host& host, const QuitServices& services) {
  WorkCounts counts = services.working ? services.working() : WorkCounts{};
  auto text = quit_confirm_text(counts.agents, counts.other);
  if (!text) return exit_now(host);
  // exchange sets the flag and reads its old value in one step, so of two requests on different
  // threads only one gets past. The test follows the check for work: with nothing working the
  // program exits even if a dialog is open.
  if (DIALOG_OPEN.exchange(true)) return; // one confirmation at a time
  tray::show_main(host, std::nullopt);
  confirm_then(host, "Quit Corvanthis?", *text, "Quit and stop", [&host] { exit_now(host); });
}

std::string run_label(std::string_view objective) {
  std::string_view line = text::trim(objective);
  // Without a line break, find gives npos and substr keeps the whole text. A break written as CR
  // LF leaves the CR at the end, which the next step drops.
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = text::trim(line);
  if (line.empty()) return "Untitled run";
  std::string_view head = text::first_chars(line, 44);
  // Equal byte lengths mean nothing was cut. A line of 50 plain letters gives its first 44 and the
  // ellipsis; one of 44 stays whole.
  if (head.size() == line.size()) return std::string(line);
  return std::string(head) + "\u2026";
}

std::vector<tray::RunRow> active_runs(std::vector<types::AgentSessionSummary> live) {
  std::erase_if(live, [](const types::AgentSessionSummary& s) {
    return s.state != "running" && s.state != "waiting_approval";
  });
  std::stable_sort(live.begin(), live.end(),
                   [](const auto& a, const auto& b) { return a.started_at < b.started_at; });
  std::vector<tray::RunRow> rows;
  rows.reserve(live.size());
  for (const auto& s : live)
    rows.push_back({.id = s.id, .label = run_label(s.objective)});
  return rows;
}

std::size_t other_busy(const App& app) {
  return app.work.other_busy ? app.work.other_busy() : 0;
}

// Counts agents through active_runs, so a run waiting for approval holds up a quit just as a
// running one does.
WorkCounts working_now(const App& app) {
  auto live = app.work.live_runs ? app.work.live_runs() : std::vector<types::AgentSessionSummary>{};
  return {.agents = active_runs(std::move(live)).size(), .other = other_busy(app)};
}

void send(const App& app, std::string_view title, std::string_view body) {
  if (auto posted = app.host.notify(title, body); !posted)
    app.log("warn", "background", fmt::format("Could not show a notification: {}", posted.error()));
}

void request_quit(App& app) {
  request_quit(app.host, QuitServices{.working = [&app] { return working_now(app); }});
}

void request_restart(App& app) {
  WorkCounts counts = working_now(app);
  auto text = quit_confirm_text(counts.agents, counts.other);
  if (!text) return app.host.restart();
  // The message has to match the button: "Quit and stop it?" becomes "Restart and stop it?".
  if (auto at = text->find("Quit and stop"); at != std::string::npos)
    text->replace(at, std::string_view("Quit and stop").size(), "Restart and stop");
  if (DIALOG_OPEN.exchange(true)) return;
  tray::show_main(app.host, std::nullopt);
  // The dialog thread gets the host alone, so its action does not reach back into app.
  Host& host = app.host;
  confirm_then(host, "Restart Corvanthis?", *text, "Restart and stop", [&host] { host.restart(); });
}

// The callbacks keep a reference to app, which has to outlive the returned services. The counts
// are taken afresh at each call.
CloseServices close_services(App& app) {
  return CloseServices{
      .get_setting = app.work.get_setting,
      .set_setting = app.work.set_setting,
      .working =
          [&app] {
            auto counts = working_now(app);
            return counts.agents + counts.other;
          },
      .request_quit = [&app] { request_quit(app); },
      .warn = [&app](std::string_view text) { app.log("warn", "background", text); },
      .tray_host = tray_host_present,
      .serving_phone =
          [&app] {
            auto on = app.work.get_setting ? app.work.get_setting("remote_enabled") : std::nullopt;
            return on && on->is_boolean() && on->get<bool>();
          },
  };
}

} // namespace platform::background
