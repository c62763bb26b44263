// The ordered queue of one page: answers, channel messages and window events
// go out in the order they were queued, batched into one script per turn of
// the GTK loop. Any thread may queue; only the GTK thread touches the view.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <webkit2/webkit2.h>

#include "core/dispatcher.h"

namespace platform::gtk {

class Page : public shell::ChannelSink, public std::enable_shared_from_this<Page> {
public:
  explicit Page(WebKitWebView* view) : view_(view) {}

  void send(std::uint64_t channel, const shell::Json& event) override;
  bool send_frame(std::uint64_t channel, std::span<const std::uint8_t> frame) override;
  void answer(std::uint64_t call, const shell::Answer& answer);
  void window_event(std::string_view event, const shell::Json& payload);

  // GTK thread: the page was replaced or its view destroyed; later items drop.
  void detach();

private:
  void push(std::string item);
  static gboolean flush(gpointer self);

  std::mutex mutex_;
  std::string pending_; // comma-separated items
  bool scheduled_ = false;
  WebKitWebView* view_; // used on the GTK thread; cleared under mutex_ by detach
};

} // namespace platform::gtk
