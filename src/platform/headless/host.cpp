#include "platform/headless/host.h"

#include <utility>

#include <fmt/format.h>

namespace platform::headless {

Host::Host() {
  windows_["main"] =
      WindowInfo{.title = "Corvanthis \u2014 Velmor Vodadaz", .width = 1360, .height = 880};
}

void Host::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::expected<void, std::string> Host::outcome() {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  return {};
}

void Host::queue_open_reply(std::optional<std::vector<std::filesystem::path>> reply) {
  std::lock_guard lock(mutex_);
  open_replies_.push_back(std::move(reply));
}

void Host::queue_save_reply(std::optional<std::filesystem::path> reply) {
  std::lock_guard lock(mutex_);
  save_replies_.push_back(std::move(reply));
}

void Host::queue_confirm_reply(bool reply) {
  std::lock_guard lock(mutex_);
  confirm_replies_.push_back(reply);
}

void Host::fail_with(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

std::vector<std::string> Host::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<Emitted> Host::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

std::optional<int> Host::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

bool Host::autostart_on() const {
  std::lock_guard lock(mutex_);
  return autostart_;
}

std::vector<std::string> Host::window_labels() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, info] : windows_)
    labels.push_back(label);
  return labels;
}

std::optional<WindowInfo> Host::window_info(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

bool Host::window_exists(std::string_view label) {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

bool Host::window_visible(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.visible;
}

bool Host::change_window(std::string_view verb, std::string_view label,
                         const std::function<void(WindowInfo&)>& change) {
  record(fmt::format("{} {}", verb, label));
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  change(it->second);
  return true;
}

bool Host::show_window(std::string_view label) {
  return change_window("show_window", label, [](WindowInfo& w) { w.visible = true; });
}

bool Host::hide_window(std::string_view label) {
  return change_window("hide_window", label, [](WindowInfo& w) { w.visible = false; });
}

bool Host::focus_window(std::string_view label) {
  return change_window("focus_window", label, [](WindowInfo& w) { w.focused = true; });
}

bool Host::unminimize_window(std::string_view label) {
  return change_window("unminimize_window", label, [](WindowInfo& w) { w.minimized = false; });
}

std::expected<void, std::string> Host::create_quick_window() {
  record("create_quick_window");
  std::lock_guard lock(mutex_);
  windows_.try_emplace("quick", WindowInfo{.title = "Corvanthis \u00b7 Quick ask",
                                           .decorated = false,
                                           .resizable = false,
                                           .always_on_top = true,
                                           .width = 380,
                                           .height = 460});
  return {};
}

void Host::emit(std::string_view label, std::string_view event, const Json& payload) {
  record(fmt::format("emit {} {}", label, event));
  std::lock_guard lock(mutex_);
  emitted_.push_back({std::string(label), std::string(event), payload});
}

std::optional<std::vector<std::filesystem::path>> Host::open_dialog(const OpenDialogOptions& o) {
  record(fmt::format("open_dialog {}{}{}", o.title, o.directory ? " directory" : "",
                     o.multiple ? " multiple" : ""));
  std::lock_guard lock(mutex_);
  if (open_replies_.empty()) return std::nullopt;
  auto reply = std::move(open_replies_.front());
  open_replies_.pop_front();
  return reply;
}

std::optional<std::filesystem::path> Host::save_dialog(const SaveDialogOptions& o) {
  record(fmt::format("save_dialog {}", o.title));
  std::lock_guard lock(mutex_);
  if (save_replies_.empty()) return std::nullopt;
  auto reply = std::move(save_replies_.front());
  save_replies_.pop_front();
  return reply;
}

void Host::message(const MessageOptions& o) {
  record(fmt::format("message {}: {}", o.title, o.message));
}

bool Host::confirm(const MessageOptions& o) {
  record(fmt::format("confirm {}: {} [{}|{}]", o.title, o.message, o.ok_label, o.cancel_label));
  std::lock_guard lock(mutex_);
  if (confirm_replies_.empty()) return false;
  bool reply = confirm_replies_.front();
  confirm_replies_.pop_front();
  return reply;
}

void Host::confirm_async(const MessageOptions& o, std::function<void(bool)> answered) {
  record(fmt::format("confirm {}: {} [{}|{}]", o.title, o.message, o.ok_label, o.cancel_label));
  std::lock_guard lock(mutex_);
  open_confirm_ = std::move(answered);
}

bool Host::answer_confirm(bool confirmed) {
  std::function<void(bool)> answered;
  {
    std::lock_guard lock(mutex_);
    answered = std::exchange(open_confirm_, nullptr);
  }
  if (!answered) return false;
  answered(confirmed);
  return true;
}

std::expected<void, std::string> Host::notify(std::string_view title, std::string_view body) {
  record(fmt::format("notify {}: {}", title, body));
  return outcome();
}

std::expected<void, std::string> Host::open_url(std::string_view url) {
  record(fmt::format("open_url {}", url));
  return outcome();
}

std::expected<void, std::string> Host::open_path(const std::filesystem::path& path) {
  record(fmt::format("open_path {}", path.string()));
  return outcome();
}

std::expected<void, std::string> Host::reveal(const std::filesystem::path& path) {
  record(fmt::format("reveal {}", path.string()));
  return outcome();
}

std::expected<void, std::string> Host::autostart_enable() {
  record("autostart_enable");
  std::lock_guard lock(mutex_);
  autostart_ = true;
  return {};
}

std::expected<void, std::string> Host::autostart_disable() {
  record("autostart_disable");
  std::lock_guard lock(mutex_);
  autostart_ = false;
  return {};
}

std::expected<bool, std::string> Host::autostart_enabled() {
  std::lock_guard lock(mutex_);
  return autostart_;
}

std::expected<void, std::string> Host::install_app_menu(std::function<void()> on_quit) {
  record("install_app_menu");
  std::lock_guard lock(mutex_);
  on_quit_ = std::move(on_quit);
  return {};
}

bool Host::choose_app_quit() {
  std::function<void()> quit;
  {
    std::lock_guard lock(mutex_);
    quit = on_quit_;
  }
  if (!quit) return false;
  quit();
  return true;
}

void Host::exit(int code) {
  record(fmt::format("exit {}", code));
  std::lock_guard lock(mutex_);
  if (!exit_code_) exit_code_ = code;
}

} // namespace platform::headless
