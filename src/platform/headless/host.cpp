/*
 * Keeps a whole desktop in memory: a map of windows, queues of dialog replies, a tray and a text
 * log of calls. Calls that act on the desktop first log themselves through record, then change the
 * stored state, while the test side queues replies, sets a failure and reads back copies. One
 * non-recursive mutex guards all of this state, so record and outcome, which lock it themselves,
 * must finish before a method takes its own lock. Stored callbacks are taken out under the lock
 * and run after it is released, so they may call back into the host.
 */
#include "platform/headless/host.h"

#include <utility>

#include <fmt/format.h>

namespace platform::headless {

Host::Host() {
  // Fields not named here keep their defaults, so the window starts hidden at position 0,0 with
  // scale 1.
  windows_["main"] =
      WindowInfo{.title = "Corvanthis \u2014 Velmor Vodadaz", .width = 1360, .height = 880};
}

// Callers must not hold mutex_, because locking it twice on one thread is undefined. Log entry and
// state change are separate locked steps, so another thread can see the call before its effect.
void Host::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

// Copies failure_ without clearing it, so one fail_with affects each later notify, open_url,
// open_path, reveal and tray_create until it is reset with nullopt.
std::expected<void, std::string> Host::outcome() {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  return {};
}

// An entry holding nullopt is a scripted cancel. It still uses up one place in the queue.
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

// Returns a copy because a reference would be read after the lock is gone.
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
  // The map is ordered by key, so "main" comes before "quick" whatever the order of creation.
  for (const auto& [label, info] : windows_)
    labels.push_back(label);
  return labels;
}

std::optional<WindowInfo> Host::window_info(std::string_view label) {
  std::lock_guard lock(mutex_);
  // The map's std::less<> comparator lets a string_view be looked up without building a
  // std::string.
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

// Logs the verb and label even when no such window exists, then returns false. The change function
// runs with mutex_ held, so it must touch only the WindowInfo it is given and never call the host.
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
  // try_emplace leaves an existing "quick" window alone, so a second call keeps its position and
  // visibility.
  windows_.try_emplace("quick", WindowInfo{.title = "Corvanthis \u00b7 Quick ask",
                                           .decorated = false,
                                           .resizable = false,
                                           .always_on_top = true,
                                           .width = 380,
                                           .height = 460});
  return {};
}

// The log line holds only label and event; the payload is kept in emitted_. The label is not
// checked against the windows.
void Host::emit(std::string_view label, std::string_view event, const Json& payload) {
  record(fmt::format("emit {} {}", label, event));
  std::lock_guard lock(mutex_);
  emitted_.push_back({std::string(label), std::string(event), payload});
}

std::optional<std::vector<std::filesystem::path>> Host::open_dialog(const OpenDialogOptions& o) {
  // Title "Pick" with both flags set is logged as "open_dialog Pick directory multiple".
  record(fmt::format("open_dialog {}{}{}", o.title, o.directory ? " directory" : "",
                     o.multiple ? " multiple" : ""));
  std::lock_guard lock(mutex_);
  // With nothing queued the dialog counts as cancelled instead of blocking.
  if (open_replies_.empty()) return std::nullopt;
  // The reply is moved out first, since pop_front destroys the element.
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
  // A unique_lock is needed because wait_for releases the mutex while it sleeps, which lets
  // answer_confirm in from another thread.
  std::unique_lock lock(mutex_);
  if (!confirm_replies_.empty()) {
    bool reply = confirm_replies_.front();
    confirm_replies_.pop_front();
    return reply;
  }
  confirm_waiting_ = true;
  // Drops the answer of an earlier confirm; otherwise the wait below would end at once with that
  // old value.
  confirm_answer_.reset();
  // Wakes an answer_confirm that started waiting before this dialog opened.
  confirm_changed_.notify_all();
  confirm_changed_.wait_for(lock, std::chrono::seconds(5),
                            [&] { return confirm_answer_.has_value(); });
  // After a timeout this stops a late answer_confirm from taking the dialog as still open.
  confirm_waiting_ = false;
  return confirm_answer_.value_or(false);
}

// Ignores queued confirm replies: the callback is stored and runs only through answer_confirm. A
// single slot holds it, so a second call replaces a callback not yet answered.
void Host::confirm_async(const MessageOptions& o, std::function<void(bool)> answered) {
  record(fmt::format("confirm {}: {} [{}|{}]", o.title, o.message, o.ok_label, o.cancel_label));
  std::lock_guard lock(mutex_);
  open_confirm_ = std::move(answered);
  confirm_changed_.notify_all();
}

bool Host::answer_confirm(bool confirmed) {
  std::function<void(bool)> answered;
  {
    std::unique_lock lock(mutex_);
    confirm_changed_.wait_for(lock, std::chrono::seconds(5), [&] {
      return open_confirm_ || (confirm_waiting_ && !confirm_answer_);
    });
    // A blocked confirm goes before a stored callback. The test for a missing answer keeps a
    // second call from overwriting one that the waiting thread has not picked up yet.
    if (confirm_waiting_ && !confirm_answer_) {
      confirm_answer_ = confirmed;
      confirm_changed_.notify_all();
      return true;
    }
    // Emptying the slot makes the callback run once. After a timeout it is already empty, which
    // gives the false below.
    answered = std::exchange(open_confirm_, nullptr);
  }
  if (!answered) return false;
  answered(confirmed);
  return true;
}

// The call is logged before the outcome is known, so failed attempts appear in the log too.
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

// Does not consult outcome, so fail_with has no effect on the autostart calls.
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
    // Copied, not moved, so the item can be chosen again.
    quit = on_quit_;
  }
  if (!quit) return false;
  quit();
  return true;
}

bool Host::move_window(std::string_view label, int x, int y) {
  record(fmt::format("move_window {} {} {}", label, x, y));
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  it->second.x = x;
  it->second.y = y;
  return true;
}

void Host::set_monitor(std::optional<Monitor> monitor, bool fail_window_query) {
  std::lock_guard lock(mutex_);
  monitor_ = monitor;
  fail_window_monitor_ = fail_window_query;
}

// Replaces the whole record or adds a new window, without logging a call.
void Host::set_window(std::string_view label, const WindowInfo& info) {
  std::lock_guard lock(mutex_);
  windows_.insert_or_assign(std::string(label), info);
}

std::expected<std::optional<Monitor>, std::string> Host::window_monitor(std::string_view label) {
  std::lock_guard lock(mutex_);
  // A forced failure and an unknown label give the same error. A window on no monitor is a success
  // holding nullopt.
  if (fail_window_monitor_ || !windows_.contains(label))
    return std::unexpected(std::string("no such window"));
  return monitor_;
}

std::expected<std::optional<Monitor>, std::string> Host::primary_monitor() {
  std::lock_guard lock(mutex_);
  return monitor_;
}

void Host::set_activation_policy(ActivationPolicy policy) {
  record(policy == ActivationPolicy::Regular ? "set_activation_policy regular"
                                             : "set_activation_policy accessory");
  std::lock_guard lock(mutex_);
  // Stays nullopt until the first call, so "never set" differs from Regular.
  policy_ = policy;
}

std::optional<ActivationPolicy> Host::policy() const {
  std::lock_guard lock(mutex_);
  return policy_;
}

std::expected<void, std::string> Host::tray_create(std::string_view id, std::string_view title,
                                                   const std::vector<MenuRow>& rows,
                                                   TrayHandlers handlers) {
  record(fmt::format("tray_create {}", id));
  // Checked before anything is stored, so a failed creation leaves an earlier tray and its
  // handlers in place.
  if (auto failed = outcome(); !failed) return failed;
  std::lock_guard lock(mutex_);
  // Starts a fresh record with menus_set at 0; the rows given here are not counted as a menu
  // update.
  tray_ = Tray{.id = std::string(id), .title = std::string(title), .label = {}, .rows = rows};
  tray_handlers_ = std::move(handlers);
  return {};
}

std::expected<void, std::string> Host::tray_set_menu(const std::vector<MenuRow>& rows) {
  record("tray_set_menu");
  std::lock_guard lock(mutex_);
  // The label and title setters below share this rule: before tray_create they fail, though the
  // call is already logged.
  if (!tray_) return std::unexpected(std::string("no tray"));
  tray_->rows = rows;
  ++tray_->menus_set;
  return {};
}

std::expected<void, std::string> Host::tray_set_label(std::string_view label) {
  record(fmt::format("tray_set_label {}", label));
  std::lock_guard lock(mutex_);
  if (!tray_) return std::unexpected(std::string("no tray"));
  tray_->label = label;
  return {};
}

std::expected<void, std::string> Host::tray_set_title(std::string_view title) {
  record(fmt::format("tray_set_title {}", title));
  std::lock_guard lock(mutex_);
  if (!tray_) return std::unexpected(std::string("no tray"));
  tray_->title = title;
  return {};
}

std::optional<Host::Tray> Host::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

// The id goes to the handler without a look at the rows. True means only that a tray exists, even
// if no handler was given.
bool Host::choose_tray_item(const std::string& id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    if (!tray_) return false;
    handler = tray_handlers_.on_item;
  }
  if (handler) handler(id);
  return true;
}

bool Host::tray_secondary() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    if (!tray_) return false;
    handler = tray_handlers_.on_secondary;
  }
  if (handler) handler();
  return true;
}

void Host::restart() {
  record("restart");
  std::lock_guard lock(mutex_);
  restarted_ = true;
  // The first exit code wins: exit(3) then restart keeps 3, while restart then exit(3) keeps 0.
  // restarted_ is set either way.
  if (!exit_code_) exit_code_ = 0;
}

bool Host::restarted() const {
  std::lock_guard lock(mutex_);
  return restarted_;
}

void Host::exit(int code) {
  record(fmt::format("exit {}", code));
  std::lock_guard lock(mutex_);
  if (!exit_code_) exit_code_ = code;
}

} // namespace platform::headless
