// A desktop host without a display for tests: it records every call, keeps
// window state in memory and answers dialogs with scripted replies.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "platform/host.h"

namespace platform::headless {

struct Emitted {
  std::string label;
  std::string event;
  Json payload;
};

class Host final : public platform::Host {
public:
  // Starts with the window "main", hidden.
  Host();

  // What the next dialogs answer, in order; nullopt means cancelled.
  void queue_open_reply(std::optional<std::vector<std::filesystem::path>> reply);
  void queue_save_reply(std::optional<std::filesystem::path> reply);
  void queue_confirm_reply(bool reply);
  // Answers the open confirm or confirm_async dialog, waiting up to 5 s for
  // one to open; false when none did. A confirm with no queued reply waits
  // for this, up to 5 s (then it answers false).
  bool answer_confirm(bool confirmed);
  // Makes notify and the opener fail with this text.
  void fail_with(std::optional<std::string> text);

  // "show_window main", "open_url https://x", ... in call order.
  std::vector<std::string> calls() const;
  std::vector<Emitted> emitted() const;
  std::optional<int> exit_code() const;
  bool autostart_on() const;
  // Chooses the "app-quit" item; false when no menu was installed.
  bool choose_app_quit();
  bool restarted() const;

  // The monitor every window reports (nullopt: on none); `fail` makes the
  // window's query fail, so the primary monitor is asked.
  void set_monitor(std::optional<Monitor> monitor, bool fail_window_query = false);
  void set_window(std::string_view label, const WindowInfo& info);
  std::optional<ActivationPolicy> policy() const;

  // The tray as last set.
  struct Tray {
    std::string id;
    std::string title;
    std::string label;
    std::vector<MenuRow> rows;
    std::size_t menus_set = 0; // tray_set_menu calls
  };
  std::optional<Tray> tray() const;
  // Chooses a tray item or the secondary activation; false without a tray.
  bool choose_tray_item(const std::string& id);
  bool tray_secondary();

  std::vector<std::string> window_labels() override;
  std::optional<WindowInfo> window_info(std::string_view label) override;
  bool window_exists(std::string_view label) override;
  bool window_visible(std::string_view label) override;
  bool show_window(std::string_view label) override;
  bool hide_window(std::string_view label) override;
  bool focus_window(std::string_view label) override;
  bool unminimize_window(std::string_view label) override;
  std::expected<void, std::string> create_quick_window() override;
  bool move_window(std::string_view label, int x, int y) override;
  std::expected<std::optional<Monitor>, std::string>
  window_monitor(std::string_view label) override;
  std::expected<std::optional<Monitor>, std::string> primary_monitor() override;
  void set_activation_policy(ActivationPolicy policy) override;
  std::expected<void, std::string> tray_create(std::string_view id, std::string_view title,
                                               const std::vector<MenuRow>& rows,
                                               TrayHandlers handlers) override;
  std::expected<void, std::string> tray_set_menu(const std::vector<MenuRow>& rows) override;
  std::expected<void, std::string> tray_set_label(std::string_view label) override;
  std::expected<void, std::string> tray_set_title(std::string_view title) override;
  void emit(std::string_view label, std::string_view event, const Json& payload) override;
  std::optional<std::vector<std::filesystem::path>>
  open_dialog(const OpenDialogOptions& options) override;
  std::optional<std::filesystem::path> save_dialog(const SaveDialogOptions& options) override;
  void message(const MessageOptions& options) override;
  bool confirm(const MessageOptions& options) override;
  void confirm_async(const MessageOptions& options, std::function<void(bool)> answered) override;
  std::expected<void, std::string> notify(std::string_view title, std::string_view body) override;
  std::expected<void, std::string> open_url(std::string_view url) override;
  std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
  std::expected<void, std::string> reveal(const std::filesystem::path& path) override;
  std::expected<void, std::string> autostart_enable() override;
  std::expected<void, std::string> autostart_disable() override;
  std::expected<bool, std::string> autostart_enabled() override;
  std::expected<void, std::string> install_app_menu(std::function<void()> on_quit) override;
  void exit(int code) override;
  void restart() override;

private:
  void record(std::string call);
  bool change_window(std::string_view verb, std::string_view label,
                     const std::function<void(WindowInfo&)>& change);
  std::expected<void, std::string> outcome();

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<Emitted> emitted_;
  std::map<std::string, WindowInfo, std::less<>> windows_;
  std::deque<std::optional<std::vector<std::filesystem::path>>> open_replies_;
  std::deque<std::optional<std::filesystem::path>> save_replies_;
  std::deque<bool> confirm_replies_;
  std::optional<std::string> failure_;
  std::optional<int> exit_code_;
  bool autostart_ = false;
  std::function<void()> on_quit_;
  std::function<void(bool)> open_confirm_;
  std::condition_variable confirm_changed_;
  bool confirm_waiting_ = false;
  std::optional<bool> confirm_answer_;
  bool restarted_ = false;
  std::optional<Monitor> monitor_ = Monitor{.width = 1920, .height = 1080};
  bool fail_window_monitor_ = false;
  std::optional<ActivationPolicy> policy_;
  std::optional<Tray> tray_;
  TrayHandlers tray_handlers_;
};

} // namespace platform::headless
