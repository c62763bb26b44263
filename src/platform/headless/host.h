// A desktop host without a display for tests: it records every call, keeps
// window state in memory and answers dialogs with scripted replies.
#pragma once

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
  // Answers the open confirm_async dialog; false when none is open.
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

  std::vector<std::string> window_labels() override;
  std::optional<WindowInfo> window_info(std::string_view label) override;
  bool window_exists(std::string_view label) override;
  bool window_visible(std::string_view label) override;
  bool show_window(std::string_view label) override;
  bool hide_window(std::string_view label) override;
  bool focus_window(std::string_view label) override;
  bool unminimize_window(std::string_view label) override;
  std::expected<void, std::string> create_quick_window() override;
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
};

} // namespace platform::headless
