// The bridge benchmark's peer: the engine's own round trip. A bare web view
// whose page posts to a script message handler that answers from inside the
// handler with webkit_web_view_evaluate_javascript; timed as the bridge
// benchmark times ours (batches of 100 back-to-back calls, each batch's mean).
// Prints one line: "engine round trip over N calls, batch means of 100: p50 …".
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

int status = 1;

void answer(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_string(value);
  std::string script = "window.__answer(" + std::string(text) + ");";
  g_free(text);
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void done(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::printf("%s\n", text);
  std::fflush(stdout);
  g_free(text);
  status = 0;
  gtk_main_quit();
}

} // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 10'000;
  if (calls < 100) calls = 100;
  if (!gtk_init_check(nullptr, nullptr)) {
    std::puts("engine round trip skipped: no display");
    return 0;
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_signal_connect(content, "script-message-received::echo", G_CALLBACK(answer), view);
  g_signal_connect(content, "script-message-received::done", G_CALLBACK(done), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "echo");
  webkit_user_content_manager_register_script_message_handler(content, "done");
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  gtk_widget_show_all(window);

  std::string page = R"(<!doctype html><script>
    let pending = null;
    window.__answer = (v) => { const r = pending; pending = null; r(v); };
    const call = (value) => new Promise((resolve) => {
      pending = resolve;
      webkit.messageHandlers.echo.postMessage(JSON.stringify({ value }));
    });
    (async () => {
      const batch = 100, times = [];
      const start = performance.now();
      for (let b = 0; b < )" +
                     std::to_string(calls) +
                     R"( / batch; b++) {
        const t = performance.now();
        for (let i = 0; i < batch; i++) await call(i);
        times.push((performance.now() - t) / batch);
      }
      const mean = (performance.now() - start) / (times.length * batch);
      times.sort((a, b) => a - b);
      const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
      webkit.messageHandlers.done.postMessage(
        `engine round trip over ${times.length * batch} calls, batch means of 100: ` +
        `p50 ${at(0.5).toFixed(3)} ms, p99 ${at(0.99).toFixed(3)} ms, mean ${mean.toFixed(3)} ms`);
    })();
  </script>)";
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "http://localhost/");
  // A page that never answers ends the run.
  g_timeout_add_seconds(
      300, [](gpointer) -> gboolean { return gtk_main_quit(), G_SOURCE_REMOVE; }, nullptr);
  gtk_main();
  g_object_unref(content);
  return status;
}
