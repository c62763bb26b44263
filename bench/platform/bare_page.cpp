// The bare engine for the start benchmark: one GTK window of the program's
// main window size holding one web view with WebKit's default settings, on a
// static page. It prints the program's start milestones (main, gtk-ready,
// load-committed, first-frame: the page's first animation frame) on the same
// clock, since exec, so that both are timed alike.
//
// bench_platform_bare_page WIDTH HEIGHT URI
#include <cstdlib>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/start_trace.h"

namespace trace = platform::start_trace;

int main(int argc, char** argv) {
  trace::mark("main");
  if (argc != 4) return 2;
  gtk_init(nullptr, nullptr);
  trace::mark("gtk-ready");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Static page");
  gtk_window_set_default_size(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::startTrace",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
                     trace::mark("first-frame");
                   }),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "startTrace");
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_object_unref(content);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_COMMITTED) trace::mark("load-committed");
                   }),
                   nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[3]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
