#include "platform/background.h"

#include <fmt/format.h>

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

CloseAction handle_close(Host& host, std::string_view label, const CloseServices& services) {
  if (label != "main") return CloseAction::Close;
  std::size_t working = services.working ? services.working() : 0;
  auto action = decide_close(label, Settings::load(services.get_setting).keep_running, working);
  if (action == CloseAction::Keep && services.request_quit) services.request_quit();
  if (action != CloseAction::Hide) return action;

  host.hide_window(label);
  // Read again: the hint goes out at most once per settings store, and only
  // while notifications are on.
  if (!Settings::load(services.get_setting).notify) return action;
  auto shown = services.get_setting("background_hint_shown");
  if (shown && shown->is_boolean() && shown->get<bool>()) return action;
  services.set_setting("background_hint_shown", true);
  if (auto posted = host.notify("Corvanthis is still running",
                                "Corvanthis is still running in the menu bar. Quit from there.");
      !posted && services.warn)
    services.warn(fmt::format("Could not show a notification: {}", posted.error()));
  return action;
}

std::optional<std::string> quit_confirm_text(std::size_t agents, std::size_t other) {
  if (agents == 0 && other == 0) return std::nullopt;
  if (other == 0) {
    if (agents == 1) return "1 agent is working. Quit and stop it? (It can resume next launch.)";
    return fmt::format("{} agents are working. Quit and stop them? (They can resume next launch.)",
                       agents);
  }
  return fmt::format("{} running ({} agent{}, {} flow, eval or arena run{}). Quit and stop them? "
                     "(Agents can resume next launch.)",
                     agents + other, agents, agents == 1 ? "" : "s", other, other == 1 ? "" : "s");
}

void request_quit(Host& host, const QuitServices& services) {
  WorkCounts counts = services.working ? services.working() : WorkCounts{};
  auto text = quit_confirm_text(counts.agents, counts.other);
  if (!text) {
    host.exit(0);
    return;
  }
  if (DIALOG_OPEN.exchange(true)) return; // one confirmation at a time
  host.show_window("main");
  host.focus_window("main");
  // Shown from the event loop, so the windows keep drawing and nothing waits
  // for the answer.
  host.confirm_async(MessageOptions{.title = "Quit Corvanthis?",
                                    .message = *text,
                                    .kind = MessageKind::Warning,
                                    .ok_label = "Quit and stop",
                                    .cancel_label = "Keep working"},
                     [&host](bool confirmed) {
                       DIALOG_OPEN = false;
                       if (confirmed) host.exit(0);
                     });
}

} // namespace platform::background
