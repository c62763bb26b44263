#include "platform/gtk/page.h"

#include <chrono>

#include <fmt/format.h>

#include "platform/updater.h"

namespace platform::gtk {

namespace {

// An item of the queue: `head`, then `value` written into it, then "]".
std::string queued(std::string head, const shell::Json& value) {
  types::dump_to(head, value);
  head.push_back(']');
  return head;
}

// A sender waits no longer than this for its page: a page that has stopped
// answering must not stop the program's threads for good.
constexpr auto kMostWait = std::chrono::seconds(5);

} // namespace

void Page::send(std::uint64_t channel, const shell::Json& event) {
  push_message(channel, queued(fmt::format("[1,{},", channel), event));
}

bool Page::send_frame(std::uint64_t channel, std::span<const std::uint8_t> frame) {
  {
    std::lock_guard lock(mutex_);
    if (!view_) return false;
  }
  push_message(channel, fmt::format("[2,{},\"{}\"]", channel, updater::base64_encode(frame)));
  return true;
}

void Page::answer(std::uint64_t call, const shell::Answer& answer) {
  std::string head = fmt::format("[0,{},{},", call, answer.ok ? "true" : "false");
  std::string item;
  if (answer.text.empty()) {
    item = queued(std::move(head), answer.value);
  } else {
    // Written by the command: copied once, however long.
    item.reserve(head.size() + answer.text.size() + 1);
    item.append(head).append(answer.text).push_back(']');
  }
  push(std::move(item));
}

void Page::window_event(std::string_view event, const shell::Json& payload) {
  std::string head = "[3,";
  types::append_string(head, event);
  head += ',';
  push(queued(std::move(head), payload));
}

void Page::acknowledge(std::uint64_t channel, std::size_t count) {
  {
    std::lock_guard lock(mutex_);
    auto it = unread_.find(channel);
    if (it == unread_.end()) return;
    it->second -= std::min(it->second, count);
    if (it->second == 0) unread_.erase(it);
  }
  acknowledged_.notify_all();
}

void Page::detach() {
  {
    std::lock_guard lock(mutex_);
    view_ = nullptr;
    pending_.clear();
    unread_.clear();
  }
  acknowledged_.notify_all();
}

void Page::push_message(std::uint64_t channel, std::string item) {
  std::unique_lock lock(mutex_);
  // The GTK thread is the one that takes acknowledgements in: it never waits.
  if (item.size() > kSmall && !g_main_context_is_owner(g_main_context_default()))
    acknowledged_.wait_for(lock, kMostWait, [&] {
      auto it = unread_.find(channel);
      return !view_ || it == unread_.end() || it->second < kUnread;
    });
  if (!view_) return;
  ++unread_[channel];
  lock.unlock();
  push(std::move(item));
}

void Page::push(std::string item) {
  std::lock_guard lock(mutex_);
  if (!view_) return;
  if (pending_.empty()) {
    pending_ = std::move(item);
  } else {
    pending_ += ',';
    pending_ += item;
  }
  if (scheduled_) return;
  scheduled_ = true;
  g_idle_add_full(G_PRIORITY_DEFAULT, &Page::flush, new std::weak_ptr<Page>(weak_from_this()),
                  [](gpointer p) { delete static_cast<std::weak_ptr<Page>*>(p); });
}

gboolean Page::flush(gpointer data) {
  if (auto self = static_cast<std::weak_ptr<Page>*>(data)->lock()) self->deliver_now();
  return G_SOURCE_REMOVE;
}

void Page::deliver_now() {
  // A script that is one call of a property path with a JSON argument is read
  // by the engine as JSON and never compiled; any other form (a guard, say)
  // costs a compile per delivery, about a quarter of a quick call's round trip.
  // In a document without the bridge the script fails; nothing waits for it.
  constexpr std::string_view head = "window.__CORVANTHIS_IPC__.deliver([";
  constexpr std::string_view tail = "])";
  std::string items;
  WebKitWebView* view = nullptr;
  {
    std::lock_guard lock(mutex_);
    items.swap(pending_);
    // A flush still scheduled finds nothing left and does nothing.
    scheduled_ = false;
    view = view_;
  }
  if (!view || items.empty()) return;
  std::string script;
  script.reserve(head.size() + items.size() + tail.size());
  script.append(head).append(items).append(tail);
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

} // namespace platform::gtk
