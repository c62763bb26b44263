// The ordered queue of one page: answers, channel messages and window events
// go out in the order they were queued, batched into one script per turn of
// the GTK loop. Any thread may queue; only the GTK thread touches the view.
//
// Flow: the page acknowledges every channel message once its handler is done
// with it (at once, or when the promise the handler returned settles). A
// large message waits while its channel has kUnread messages unacknowledged,
// so a sender faster than its page is held back (a shell printing without
// end), while other channels and small messages go on at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <webkit2/webkit2.h>

#include "core/dispatcher.h"
#include "types/json.h"

namespace platform::gtk {

class Page : public shell::ChannelSink, public std::enable_shared_from_this<Page> {
public:
  explicit Page(WebKitWebView* view) : view_(view) {}

  static constexpr std::size_t kUnread = 4;
  // Messages up to this size never wait.
  static constexpr std::size_t kSmall = 1024;

  void send(std::uint64_t channel, const shell::Json& event) override;
  bool send_frame(std::uint64_t channel, std::span<const std::uint8_t> frame) override;
  void answer(std::uint64_t call, const shell::Answer& answer);
  void window_event(std::string_view event, const shell::Json& payload);

  // GTK thread: the page is done with `count` messages of `channel`.
  void acknowledge(std::uint64_t channel, std::size_t count);

  // GTK thread: the page was replaced or its view destroyed; later items drop.
  void detach();

  // GTK thread: delivers what is queued at once rather than on the loop's
  // next turn (the answer of a call ready within the page's message handler).
  void deliver_now();

  // GTK thread only: the text the page staged, which a later call's arguments
  // start with; sent once, ahead of the calls that reuse it.
  struct Staged {
    std::string text;
    // The text read ahead on another thread, for the next call that
    // continues it; its end joins the reading.
    std::future<std::optional<types::JsonPrefix>> prefix;
  };
  Staged staged;
  static constexpr std::size_t kMostStaged = 64u << 20;

private:
  void push(std::string item);
  void push_message(std::uint64_t channel, std::string item);
  static gboolean flush(gpointer self);

  std::mutex mutex_;
  std::condition_variable acknowledged_;
  std::string pending_; // comma-separated items
  std::map<std::uint64_t, std::size_t> unread_;
  bool scheduled_ = false;
  WebKitWebView* view_; // used on the GTK thread; cleared under mutex_ by detach
};

} // namespace platform::gtk
