// The exit: the pages save what they must keep, then the loop ends.
#include <utility>

#include "platform/gtk/desktop.h"
#include "platform/restart.h"

namespace platform::gtk {

void Desktop::on_shutdown(GApplication*, gpointer self) {
  auto* desktop = static_cast<Desktop*>(self);
  desktop->closing_ = true;
  // No page takes messages in any more: senders held back by theirs go on.
  for (auto& [label, window] : desktop->windows_)
    if (window->page) window->page->detach();
  if (desktop->hooks_.exiting) desktop->hooks_.exiting(desktop->app_);
}

void Desktop::restart() {
  RESTART_PENDING = true;
  exit(0);
}

void Desktop::exit(int code) {
  int expected = -1;
  exit_code_.compare_exchange_strong(expected, code);
  g_main_context_invoke(
      nullptr,
      [](gpointer self) -> gboolean {
        static_cast<Desktop*>(self)->quit_after_pages();
        return G_SOURCE_REMOVE;
      },
      this);
}

void Desktop::quit_after_pages() {
  if (quitting_) return;
  quitting_ = true;
  // A page's hook saves its replies in progress through ordinary calls, which
  // need this loop; it gets a bounded time so that a quit never hangs.
  constexpr guint quit_grace_ms = 700;
  constexpr const char* before_quit =
      "const f = window.__CORVANTHIS_BEFORE_QUIT__;"
      "return typeof f === 'function' ? f().then(() => true) : true;";
  for (auto& [label, window] : windows_) {
    if (!window->view || !webkit_web_view_get_uri(window->view)) continue;
    ++pages_left_;
    webkit_web_view_call_async_javascript_function(
        window->view, before_quit, -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer self) {
          auto* desktop = static_cast<Desktop*>(self);
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(view), result, nullptr);
          if (value) g_object_unref(value);
          if (--desktop->pages_left_ <= 0) desktop->quit_now();
        },
        this);
  }
  if (pages_left_ == 0) return quit_now();
  quit_timer_ = g_timeout_add(
      quit_grace_ms,
      +[](gpointer self) -> gboolean {
        auto* desktop = static_cast<Desktop*>(self);
        desktop->quit_timer_ = 0;
        desktop->quit_now();
        return G_SOURCE_REMOVE;
      },
      this);
}

void Desktop::quit_now() {
  if (quit_done_) return;
  quit_done_ = true;
  if (quit_timer_) g_source_remove(std::exchange(quit_timer_, 0));
  g_application_quit(G_APPLICATION(application_));
}

} // namespace platform::gtk
