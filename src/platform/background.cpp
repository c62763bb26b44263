#include "platform/background.h"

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

} // namespace platform::background
