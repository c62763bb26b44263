// One window and its web view: the top-level window, the page bridge's
// script and handler, the view's settings, the view, then their signals.
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/gtk/desktop.h"
#include "platform/gtk/schemes.h"
#include "platform/start_trace.h"

namespace platform::gtk {

namespace {

GdkRGBA rgba(const config::Rgba& c) {
  return GdkRGBA{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
}

std::string css_colour(const config::Rgba& c) {
  return fmt::format("window, window.background {{ background-color: #{:02x}{:02x}{:02x}; }}",
                     c.red, c.green, c.blue);
}

void add_user_script(WebKitUserContentManager* content, const std::string& source) {
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

} // namespace

// A handler bound to a window by its label: the window it finds is the one
// still open under that label, if any.
struct Desktop::Labelled {
  Desktop* desktop;
  std::string label;

  template <class Callback>
  static void connect(gpointer instance, const char* signal, Callback callback, Desktop* desktop,
                      const std::string& label) {
    g_signal_connect_data(
        instance, signal, G_CALLBACK(callback), new Labelled{desktop, label},
        [](gpointer data, GClosure*) { delete static_cast<Labelled*>(data); }, GConnectFlags(0));
  }
  Window* window() const { return desktop->find(label); }
};

std::expected<Desktop::Window*, std::string>
Desktop::create_window(const config::WindowConfig& config) {
  if (Window* existing = find(config.label); existing && existing->window) return existing;
  Window* w = start_view(config);
  if (auto top = attach_top_level(*w); !top) return std::unexpected(top.error());
  return w;
}

Desktop::Window* Desktop::start_view(const config::WindowConfig& config) {
  if (Window* existing = find(config.label)) return existing;
  auto window = std::make_unique<Window>();
  window->config = config;
  Window* w = window.get();
  WebKitUserContentManager* content = new_content_manager(config.label);
  WebKitSettings* settings = new_settings();
  w->view = new_view(content, settings);
  g_object_unref(settings);
  g_object_unref(content);
  GdkRGBA bg = rgba(config.background);
  webkit_web_view_set_background_color(w->view, &bg);
  w->page = std::make_shared<Page>(w->view);
  connect_view(*w);
  std::string uri = fmt::format("{}/{}", app_origin, config.page);
  webkit_web_view_load_uri(w->view, uri.c_str());
  windows_.emplace(config.label, std::move(window));
  return w;
}

std::expected<void, std::string> Desktop::attach_top_level(Window& w) {
  if (w.window) return {};
  w.window = new_top_level(w.config);
  if (!w.window) {
    drop_view(w.config.label);
    return std::unexpected(std::string("the window system refused a new window"));
  }
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  gtk_widget_show(GTK_WIDGET(w.view));
  connect_top_level(w);
  return {};
}

void Desktop::drop_view(std::string label) {
  auto it = windows_.find(label);
  if (it == windows_.end() || it->second->window) return;
  it->second->page->detach();
  // The view was never put in a window: its floating reference is ours.
  GtkWidget* view = GTK_WIDGET(it->second->view);
  g_object_ref_sink(view);
  gtk_widget_destroy(view);
  g_object_unref(view);
  windows_.erase(it);
}

GtkWidget* Desktop::new_top_level(const config::WindowConfig& config) {
  GtkWidget* top = gtk_application_window_new(application_);
  if (!top) return nullptr;
  gtk_window_set_title(GTK_WINDOW(top), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(top), config.width, config.height);
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = config.min_width;
    geometry.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(top), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(top), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(top), config.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(top), config.always_on_top);
  if (!config.resizable) gtk_widget_set_size_request(top, config.width, config.height);

  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, css_colour(config.background).c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(top), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  return top;
}

// The bridge's script and its message handler for the window of `label`.
WebKitUserContentManager* Desktop::new_content_manager(const std::string& label) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  add_user_script(content, bridge_script(bridge_key_));
  std::string signal = std::string("script-message-received::") + message_handler;
  Labelled::connect(
      content, signal.c_str(),
      +[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* b = static_cast<Labelled*>(data);
        if (Window* win = b->window()) b->desktop->on_script_message(*win, result);
      },
      this, label);
  webkit_user_content_manager_register_script_message_handler(content, message_handler);
  if (start_trace::enabled()) {
    // With the flag set, the page posts 'frame' on its first drawn frame (the
    // HTML's copy of the first page, or the live page where there is none) and
    // 'render' on the live page's first frame.
    add_user_script(content, "window.__CORVANTHIS_START_TRACE__ = true;");
    g_signal_connect(
        content, "script-message-received::startTrace",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
          JSCValue* value = webkit_javascript_result_get_js_value(result);
          if (!jsc_value_is_string(value)) return;
          char* text = jsc_value_to_string(value);
          const std::string_view posted(text);
          if (posted == "frame") start_trace::mark("first-frame");
          if (posted == "render") start_trace::mark("first-render");
          g_free(text);
        }),
        nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "startTrace");
  }
  return content;
}

WebKitSettings* Desktop::new_settings() const {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The pages navigate within one document: nothing to keep for going back.
  // The visualizer analyses a chosen audio file and the microphone in the
  // page (Web Audio, capture streams); no media elements, WebGL or WebRTC.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, TRUE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  // Plain pages draw fast enough on the processor; the GL compositor's buffers
  // would double the web process's memory. Sessions of the WebDriver stall
  // without the compositor, so a driven program keeps it.
  if (!automation_)
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return settings;
}

WebKitWebView* Desktop::new_view(WebKitUserContentManager* content, WebKitSettings* settings) {
  // Later windows share the first one's web process.
  WebKitWebView* related = nullptr;
  for (const auto& [label, other] : windows_)
    if (other->view) related = other->view;
  GObject* view =
      related
          ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                  "user-content-manager", content, "settings", settings, nullptr))
          : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                  "user-content-manager", content, "settings", settings,
                                  "is-controlled-by-automation", automation_, nullptr));
  return WEBKIT_WEB_VIEW(view);
}

void Desktop::connect_view(Window& window) {
  WebKitWebView* view = window.view;
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* win = static_cast<Window*>(data);
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     start_trace::mark("load-committed");
                     // A new document: calls and channels of the old one die with it.
                     win->page->detach();
                     win->page = std::make_shared<Page>(win->view);
                   }),
                   &window);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     auto& hooks = static_cast<Desktop*>(self)->hooks_;
                     if (auto first = std::exchange(hooks.first_page, nullptr)) first();
                   }),
                   this);
  g_signal_connect(view, "script-dialog", G_CALLBACK(&Desktop::on_script_dialog), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(&Desktop::on_permission_request),
                   nullptr);
  g_signal_connect(view, "query-permission-state", G_CALLBACK(&Desktop::on_permission_query),
                   nullptr);
  if (automation_)
    // The driver closes its pages when its session ends; so does the program.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                       static_cast<Desktop*>(self)->exit(0);
                     }),
                     this);
}

void Desktop::connect_top_level(const Window& window) {
  GtkWidget* top = window.window;
  const std::string& label = window.config.label;
  Labelled::connect(
      top, "delete-event",
      +[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        auto* b = static_cast<Labelled*>(data);
        Window* win = b->window();
        return win ? b->desktop->on_delete(*win) : FALSE;
      },
      this, label);
  if (window.config.hide_on_focus_out)
    g_signal_connect(top, "focus-out-event",
                     G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                       gtk_widget_hide(widget);
                       return FALSE;
                     }),
                     nullptr);
  Labelled::connect(
      top, "destroy",
      +[](GtkWidget*, gpointer data) {
        auto* b = static_cast<Labelled*>(data);
        auto& windows = b->desktop->windows_;
        auto it = windows.find(b->label);
        if (it != windows.end()) {
          it->second->page->detach();
          windows.erase(it);
        }
      },
      this, label);
}

// Alerts and confirmations of the page, as the program's own dialogs.
gboolean Desktop::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
  auto type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  auto* desktop = static_cast<Desktop*>(self);
  MessageOptions options{.title = desktop->context_.product_name,
                         .message = webkit_script_dialog_get_message(dialog)};
  if (type == WEBKIT_SCRIPT_DIALOG_ALERT)
    desktop->message(options);
  else
    webkit_script_dialog_confirm_set_confirmed(dialog, desktop->confirm(options));
  return TRUE;
}

// The microphone, and the device list that comes with it, for our own pages
// alone; cameras, screens and every other request are refused. A frame of
// another origin (a project's page in a preview) never gets this far: the
// microphone is a same-origin feature of the document unless a frame is
// given it, and ours give it to none.
gboolean Desktop::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                                        gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  const bool ours = uri && is_app_page(uri);
  bool allow = false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    allow = ours && webkit_user_media_permission_is_for_audio_device(media) &&
            !webkit_user_media_permission_is_for_video_device(media) &&
            !webkit_user_media_permission_is_for_display_device(media);
  } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    allow = ours;
  }
  if (allow)
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

// What `navigator.permissions.query` answers: the microphone is asked for by
// our own origin only; other names keep WebKit's answer.
gboolean Desktop::on_permission_query(WebKitWebView*, WebKitPermissionStateQuery* query, gpointer) {
  if (std::string_view(webkit_permission_state_query_get_name(query)) != "microphone") return FALSE;
  WebKitSecurityOrigin* origin = webkit_permission_state_query_get_security_origin(query);
  const char* scheme = origin ? webkit_security_origin_get_protocol(origin) : nullptr;
  const char* host = origin ? webkit_security_origin_get_host(origin) : nullptr;
  const bool ours = scheme && host && std::string_view(scheme) == app_scheme &&
                    std::string_view(host) == "localhost";
  webkit_permission_state_query_finish(query, ours ? WEBKIT_PERMISSION_STATE_PROMPT
                                                   : WEBKIT_PERMISSION_STATE_DENIED);
  return TRUE;
}

} // namespace platform::gtk
