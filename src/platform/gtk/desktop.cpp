#include "platform/gtk/desktop.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include <libnotify/notify.h>
#include <libsoup/soup.h>
#include <pthread.h>

#include <fmt/format.h>

#include "config/permissions.h"
#include "core/state.h"
#include "platform/autostart.h"
#include "platform/files.h"
#include "platform/gtk/bridge_script.h"
#include "platform/image_scope.h"
#include "platform/modules.h"
#include "platform/opener.h"
#include "platform/restart.h"
#include "platform/reveal.h"
#include "platform/start_trace.h"
#include "platform/tray.h"
#include "platform/updater.h"

namespace platform::gtk {

namespace {

constexpr const char* app_scheme = "corvanthis";
constexpr const char* image_scheme = "corvanthis-asset";
constexpr const char* app_origin = "corvanthis://localhost";

// An address of our own pages.
bool is_app_page(std::string_view uri) {
  return uri.starts_with(app_origin) && uri.substr(std::strlen(app_origin)).starts_with('/');
}

// The path of a "scheme://host/path?query" address, still percent-encoded.
std::string_view uri_path(std::string_view uri) {
  auto start = uri.find("://");
  if (start == std::string_view::npos) return "/";
  auto slash = uri.find('/', start + 3);
  if (slash == std::string_view::npos) return "/";
  std::string_view path = uri.substr(slash);
  return path.substr(0, path.find_first_of("?#"));
}

void respond(WebKitURISchemeRequest* request, int status, std::string_view mime,
             std::vector<std::uint8_t> body) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(mime).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", app_origin);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void respond_text(WebKitURISchemeRequest* request, int status, std::string_view text) {
  respond(request, status, "text/plain", std::vector<std::uint8_t>(text.begin(), text.end()));
}

GdkRGBA rgba(const config::Rgba& c) {
  return GdkRGBA{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
}

std::string css_colour(const config::Rgba& c) {
  return fmt::format("window, window.background {{ background-color: #{:02x}{:02x}{:02x}; }}",
                     c.red, c.green, c.blue);
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions)
      gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter); // takes the floating reference
  }
}

// A modal question with the cancel and the OK button, OK the default.
GtkWidget* confirm_dialog(GtkWindow* parent, const MessageOptions& options) {
  GtkMessageType type = options.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                        : options.kind == MessageKind::Error ? GTK_MESSAGE_ERROR
                                                             : GTK_MESSAGE_QUESTION;
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                             options.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), options.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  return dialog;
}

void set_default_path(GtkFileChooser* chooser, const std::optional<std::filesystem::path>& path,
                      bool save) {
  if (!path) return;
  std::error_code ec;
  if (std::filesystem::is_directory(*path, ec)) {
    gtk_file_chooser_set_current_folder(chooser, path->c_str());
    return;
  }
  if (path->has_parent_path())
    gtk_file_chooser_set_current_folder(chooser, path->parent_path().c_str());
  if (save && path->has_filename())
    gtk_file_chooser_set_current_name(chooser, path->filename().c_str());
  else if (!save)
    gtk_file_chooser_set_filename(chooser, path->c_str());
}

} // namespace

Desktop::Desktop(const config::Context& context, DesktopHooks hooks, bool hidden)
    : context_(context), hooks_(std::move(hooks)), app_{.host = *this,
                                                        .commands = commands_,
                                                        .context = context,
                                                        .hidden = hidden,
                                                        .data_dir = {}} {
  if (auto dir = state::default_data_dir()) app_.data_dir = *dir;
  const char* automation = std::getenv("CORVANTHIS_AUTOMATION");
  automation_ = automation && std::string_view(automation) == "1";
}

Desktop::~Desktop() {
  if (application_) g_object_unref(application_);
}

template <class F> auto Desktop::on_main(F fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  // Once the loop is ending nothing runs window work any more; a watcher or a
  // dialog thread gets the empty answer instead of waiting forever.
  if (closing_) {
    if constexpr (std::is_void_v<R>)
      return;
    else
      return R{};
  }
  std::packaged_task<R()> task(std::move(fn));
  auto result = task.get_future();
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        (*static_cast<std::packaged_task<R()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      &task);
  // The GTK thread may be waiting for this caller's answer.
  answer_wait_->interrupt();
  return result.get();
}

void Desktop::register_facilities() {
  // In the framework's order: opener, dialog, updater, notification, autostart.
  // The opener and the dialogs need nothing before use; the updater's key is
  // checked once so that a broken build fails loudly here.
  if (auto key = updater::parse_public_key(context_.updater.public_key); !key)
    std::fprintf(stderr, "[corvanthis] %s\n", key.error().c_str());
  notify_init(context_.product_name.c_str());
  if (auto exe = autostart::current_executable()) executable_ = *exe;
}

int Desktop::run(char* argv0) {
  // Building the application: the display and the application identity.
  auto build_failed = [](std::string_view error) {
    std::fprintf(stderr, "error while building Corvanthis: %.*s\n", static_cast<int>(error.size()),
                 error.data());
    return 1;
  };
  if (!g_application_id_is_valid(context_.identifier.c_str()))
    return build_failed(fmt::format("invalid application identifier {}", context_.identifier));
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return build_failed(fmt::format("cannot open display {}", display ? display : "(unset)"));
  }
  start_trace::mark("gtk-ready");
  register_facilities();
  // One instance per session bus: a second launch activates the first and
  // ends. Under automation the driver starts a program per session and drives
  // its own web view, so instances stay separate there.
  application_ =
      gtk_application_new(context_.identifier.c_str(),
                          automation_ ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(application_, "activate", G_CALLBACK(&Desktop::on_activate), this);
  g_signal_connect(application_, "shutdown", G_CALLBACK(&Desktop::on_shutdown), this);
  // Our own arguments (--hidden, --automation) are not GTK's.
  char* args[] = {argv0, nullptr};
  loop_running_ = true;
  int status = g_application_run(G_APPLICATION(application_), 1, args);
  loop_running_ = false;
  // Let the command thread finish what it started; its window calls still
  // need the GTK thread.
  std::atomic<bool> drained{false};
  commands_.post([&] { drained = true; });
  while (!drained)
    g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
  // Window work posted before the loop ended still gets its answer.
  while (g_main_context_pending(nullptr))
    g_main_context_iteration(nullptr, FALSE);
  if (notify_is_initted()) notify_uninit();
  int code = exit_code_.load();
  return code >= 0 ? code : status;
}

void Desktop::on_activate(GApplication*, gpointer self) {
  static_cast<Desktop*>(self)->activate();
}

void Desktop::on_shutdown(GApplication*, gpointer self) {
  auto* desktop = static_cast<Desktop*>(self);
  desktop->closing_ = true;
  // No page takes messages in any more: senders held back by theirs go on.
  for (auto& [label, window] : desktop->windows_)
    if (window->page) window->page->detach();
  if (desktop->hooks_.exiting) desktop->hooks_.exiting(desktop->app_);
}

void Desktop::activate() {
  if (web_context_) {
    // A later launch activated this instance: bring "main" forward.
    tray::show_main(*this, std::nullopt);
    return;
  }
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  setup_web_context();
  auto main = create_window(context_.main);
  if (!main) {
    std::fprintf(stderr, "Failed to setup app: %s\n", main.error().c_str());
    exit(1);
    return;
  }
  if (hooks_.setup) {
    auto handler = hooks_.setup(app_);
    if (!handler) {
      std::fprintf(stderr, "Failed to setup app: %s\n", handler.error().c_str());
      exit(1);
      return;
    }
    handler_ = std::move(*handler);
  }
  if (!app_.hidden) {
    show_window("main");
    focus_window("main");
  }
}

void Desktop::setup_web_context() {
  web_context_ = webkit_web_context_new();
  // One page application from our own scheme: no memory cache for browsing.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(
      web_context_, app_scheme,
      [](WebKitURISchemeRequest* r, gpointer self) {
        static_cast<Desktop*>(self)->serve_assets(r);
      },
      this, nullptr);
  webkit_web_context_register_uri_scheme(
      web_context_, image_scheme,
      [](WebKitURISchemeRequest* r, gpointer self) { static_cast<Desktop*>(self)->serve_image(r); },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  for (const char* scheme : {app_scheme, image_scheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  if (!automation_) return;
  webkit_web_context_set_automation_allowed(web_context_, TRUE);
  g_signal_connect(
      web_context_, "automation-started",
      G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "Corvanthis");
        webkit_application_info_set_version(info, 0, 2, 9);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view",
                         G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                           auto* main = static_cast<Desktop*>(self)->find("main");
                           return main ? main->view : nullptr;
                         }),
                         self);
      }),
      this);
}

std::expected<Desktop::Window*, std::string>
Desktop::create_window(const config::WindowConfig& config) {
  if (Window* existing = find(config.label)) return existing;
  auto window = std::make_unique<Window>();
  window->config = config;
  Window* w = window.get();

  GtkWidget* top = gtk_application_window_new(application_);
  if (!top) return std::unexpected(std::string("the window system refused a new window"));
  w->window = top;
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

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(
      bridge_script(bridge_key_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  std::string signal = std::string("script-message-received::") + message_handler;
  struct Binding {
    Desktop* desktop;
    std::string label;
  };
  g_signal_connect_data(
      content, signal.c_str(),
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* b = static_cast<Binding*>(data);
        if (Window* win = b->desktop->find(b->label)) b->desktop->on_script_message(*win, result);
      }),
      new Binding{this, config.label},
      [](gpointer data, GClosure*) { delete static_cast<Binding*>(data); }, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler(content, message_handler);
  if (start_trace::enabled()) {
    // The page posts its first animation frame to this handler when the flag
    // is set.
    WebKitUserScript* flag = webkit_user_script_new(
        "window.__CORVANTHIS_START_TRACE__ = true;", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, flag);
    webkit_user_script_unref(flag);
    g_signal_connect(content, "script-message-received::startTrace",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
                       start_trace::mark("first-frame");
                     }),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "startTrace");
  }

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

  // Later windows share the first one's web process.
  WebKitWebView* related = nullptr;
  for (const auto& [label, other] : windows_)
    if (other->view) related = other->view;
  GtkWidget* view =
      related
          ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                    "user-content-manager", content, "settings", settings, nullptr))
          : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                    "user-content-manager", content, "settings", settings,
                                    "is-controlled-by-automation", automation_, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  w->view = WEBKIT_WEB_VIEW(view);
  GdkRGBA bg = rgba(config.background);
  webkit_web_view_set_background_color(w->view, &bg);
  w->page = std::make_shared<Page>(w->view);

  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* win = static_cast<Window*>(data);
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     start_trace::mark("load-committed");
                     // A new document: calls and channels of the old one die with it.
                     win->page->detach();
                     win->page = std::make_shared<Page>(win->view);
                   }),
                   w);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     auto& hooks = static_cast<Desktop*>(self)->hooks_;
                     if (auto first = std::exchange(hooks.first_page, nullptr)) first();
                   }),
                   this);
  g_signal_connect(
      view, "script-dialog",
      G_CALLBACK((+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) -> gboolean {
        auto type = webkit_script_dialog_get_dialog_type(dialog);
        if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM)
          return FALSE;
        auto* desktop = static_cast<Desktop*>(self);
        MessageOptions options{.title = desktop->context_.product_name,
                               .message = webkit_script_dialog_get_message(dialog)};
        if (type == WEBKIT_SCRIPT_DIALOG_ALERT)
          desktop->message(options);
        else
          webkit_script_dialog_confirm_set_confirmed(dialog, desktop->confirm(options));
        return TRUE;
      })),
      this);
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
  gtk_container_add(GTK_CONTAINER(top), view);
  gtk_widget_show(view);

  struct Binding2 {
    Desktop* desktop;
    std::string label;
  };
  auto* binding = new Binding2{this, config.label};
  g_signal_connect_data(
      top, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        auto* b = static_cast<Binding2*>(data);
        Window* win = b->desktop->find(b->label);
        return win ? b->desktop->on_delete(*win) : FALSE;
      }),
      binding, [](gpointer data, GClosure*) { delete static_cast<Binding2*>(data); },
      GConnectFlags(0));
  if (config.hide_on_focus_out)
    g_signal_connect(top, "focus-out-event",
                     G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                       gtk_widget_hide(widget);
                       return FALSE;
                     }),
                     nullptr);
  using Owner = std::pair<Desktop*, std::string>;
  g_signal_connect(top, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* b = static_cast<Owner*>(data);
                     auto it = b->first->windows_.find(b->second);
                     if (it != b->first->windows_.end()) {
                       it->second->page->detach();
                       b->first->windows_.erase(it);
                     }
                     delete b;
                   }),
                   new Owner(this, config.label));

  std::string uri = fmt::format("{}/{}", app_origin, config.page);
  webkit_web_view_load_uri(w->view, uri.c_str());
  windows_.emplace(config.label, std::move(window));
  return w;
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

Desktop::Window* Desktop::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

gboolean Desktop::on_delete(Window& window) {
  CloseAction action = hooks_.close_requested
                           ? hooks_.close_requested(app_, window.config.label)
                           : background::decide_close(window.config.label, true, 0);
  switch (action) {
  case CloseAction::Close:
    return FALSE;
  case CloseAction::Hide:
    gtk_widget_hide(window.window);
    return TRUE;
  case CloseAction::Keep:
    return TRUE;
  }
  return TRUE;
}

void Desktop::answer_error(const std::shared_ptr<Page>& page, std::uint64_t id, std::string text) {
  page->answer(id, shell::Answer{.ok = false, .value = std::move(text)});
}

void Desktop::on_script_message(Window& window, WebKitJavascriptResult* result) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  auto parsed = types::parse_strict_detailed(text);
  g_free(text);
  // A refused call is still answered when its id and name were read before the
  // failure, as the bridge writes them first.
  Json message = parsed ? std::move(*parsed) : std::move(parsed.error().partial);
  // A frame that is not our own page (a project's page in a preview) has no
  // key: its calls are dropped unanswered.
  if (!message.is_object()) return;
  auto key = message.find("key");
  if (key == message.end() || *key != bridge_key_) return;
  if (auto acks = message.find("acks"); parsed && acks != message.end() && acks->is_array()) {
    for (const auto& ack : *acks)
      if (ack.is_array() && ack.size() == 2 && ack[0].is_number_unsigned() &&
          ack[1].is_number_unsigned())
        window.page->acknowledge(ack[0].get<std::uint64_t>(), ack[1].get<std::size_t>());
    return;
  }
  auto id = message.find("id");
  auto cmd = message.find("cmd");
  if (id == message.end() || !id->is_number_unsigned() || cmd == message.end() ||
      !cmd->is_string()) {
    if (!parsed)
      fmt::print(stderr, "[corvanthis] a call from the page could not be read: {}\n",
                 parsed.error().message);
    return; // not a call of our bridge
  }
  PageCall call{.id = id->get<std::uint64_t>(), .cmd = std::move(cmd->get_ref<std::string&>())};
  if (!parsed) {
    const auto& failure = parsed.error();
    std::span<const std::string> keys = failure.keys;
    answer_error(
        window.page, call.id,
        !keys.empty() && keys.front() == "args"
            ? shell::unreadable_args_message(call.cmd, keys.subspan(1), failure.message)
            : fmt::format("The call of {} could not be read: {}", call.cmd, failure.message));
    return;
  }
  if (auto args = message.find("args"); args != message.end()) call.args = std::move(*args);
  hand_on(window, std::move(call));
}

void Desktop::hand_on(Window& window, PageCall call) {
  std::shared_ptr<Page> page = window.page;
  const char* uri = webkit_web_view_get_uri(window.view);
  std::string_view address = uri ? uri : "";
  auto origin = is_app_page(address) ? config::Origin::Local : config::Origin::Remote;
  const std::string& label = window.config.label;
  if (auto allowed = config::check_call(call.cmd, label, label, origin); !allowed) {
    answer_error(page, call.id, allowed.error());
    return;
  }
  // A call handed to the command thread is waited for a little, so that a
  // quick answer leaves with the handler's return.
  const std::uint64_t posted = commands_.posted();
  auto respond = [page, id = call.id, wait = answer_wait_,
                  ticket = answer_wait_->expect()](shell::Answer answer) {
    page->answer(id, answer);
    wait->answered(ticket);
  };
  if (call.cmd.starts_with("plugin:")) {
    commands_.post([this, respond = std::move(respond), call = std::move(call), label] {
      auto result = run_module_command(*this, context_, ModuleCall{call.cmd, call.args, label});
      respond(result ? shell::Answer{.ok = true, .value = std::move(*result)}
                     : shell::Answer{.ok = false, .value = result.error()});
    });
  } else {
    shell::Call handed{.name = call.cmd,
                       .args = std::move(call.args),
                       .bytes_payload = false,
                       .window = label,
                       .channels = page,
                       .respond = std::move(respond)};
    if (!handler_ || !handler_(std::move(handed)))
      answer_error(page, call.id, fmt::format("Command {} not found", call.cmd));
  }
  if (commands_.posted() != posted) answer_wait_->wait();
  // What was answered by now goes out from the handler itself.
  page->deliver_now();
}

void Desktop::serve_assets(WebKitURISchemeRequest* request) {
  auto found = context_.assets->lookup(uri_path(webkit_uri_scheme_request_get_uri(request)));
  if (!found) {
    respond_text(request, 404, found.error());
    return;
  }
  respond(request, 200, config::mime_type(found->key), std::move(found->bytes));
}

void Desktop::serve_image(WebKitURISchemeRequest* request) {
  std::string path = config::decode_path(uri_path(webkit_uri_scheme_request_get_uri(request)));
  auto file = resolve_image_path(app_.data_dir, path);
  if (!file) {
    respond_text(request, file.error().starts_with("File not found") ? 404 : 403, file.error());
    return;
  }
  std::ifstream in(*file, std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  if (!in.good() && !in.eof()) {
    respond_text(request, 500, fmt::format("Could not read {}", path));
    return;
  }
  respond(request, 200, config::mime_type(file->string()), std::move(bytes));
}

GtkWindow* Desktop::parent_window() {
  Window* main = find("main");
  return main && gtk_widget_get_visible(main->window) ? GTK_WINDOW(main->window) : nullptr;
}

// Host ---------------------------------------------------------------------

std::vector<std::string> Desktop::window_labels() {
  return on_main([this] {
    std::vector<std::string> labels;
    for (const auto& [label, w] : windows_)
      labels.push_back(label);
    return labels;
  });
}

std::optional<WindowInfo> Desktop::window_info(std::string_view label) {
  return on_main([this, label]() -> std::optional<WindowInfo> {
    Window* w = find(label);
    if (!w) return std::nullopt;
    GtkWindow* win = GTK_WINDOW(w->window);
    WindowInfo info;
    info.title = gtk_window_get_title(win) ? gtk_window_get_title(win) : "";
    info.visible = gtk_widget_get_visible(w->window);
    info.focused = gtk_window_is_active(win);
    info.maximized = gtk_window_is_maximized(win);
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    info.minimized = state & GDK_WINDOW_STATE_ICONIFIED;
    info.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
    info.decorated = gtk_window_get_decorated(win);
    info.resizable = gtk_window_get_resizable(win);
    info.always_on_top = w->config.always_on_top;
    gtk_window_get_position(win, &info.x, &info.y);
    gtk_window_get_size(win, &info.width, &info.height);
    info.scale = gtk_widget_get_scale_factor(w->window);
    return info;
  });
}

bool Desktop::window_exists(std::string_view label) {
  return on_main([this, label] { return find(label) != nullptr; });
}

bool Desktop::window_visible(std::string_view label) {
  return on_main([this, label] {
    Window* w = find(label);
    return w && gtk_widget_get_visible(w->window);
  });
}

bool Desktop::show_window(std::string_view label) {
  return on_main([this, label] {
    Window* w = find(label);
    if (!w) return false;
    gtk_widget_show(w->window);
    return true;
  });
}

bool Desktop::hide_window(std::string_view label) {
  return on_main([this, label] {
    Window* w = find(label);
    if (!w) return false;
    gtk_widget_hide(w->window);
    return true;
  });
}

bool Desktop::focus_window(std::string_view label) {
  return on_main([this, label] {
    Window* w = find(label);
    if (!w) return false;
    gtk_window_present(GTK_WINDOW(w->window));
    return true;
  });
}

bool Desktop::unminimize_window(std::string_view label) {
  return on_main([this, label] {
    Window* w = find(label);
    if (!w) return false;
    gtk_window_deiconify(GTK_WINDOW(w->window));
    return true;
  });
}

std::expected<void, std::string> Desktop::create_quick_window() {
  return on_main([this]() -> std::expected<void, std::string> {
    auto w = create_window(config::quick_window());
    if (!w) return std::unexpected(w.error());
    return {};
  });
}

void Desktop::emit(std::string_view label, std::string_view event, const Json& payload) {
  std::string name(label), ev(event);
  auto page = on_main([this, name]() -> std::shared_ptr<Page> {
    Window* w = find(name);
    return w ? w->page : nullptr;
  });
  if (page) page->window_event(ev, payload);
}

std::optional<std::vector<std::filesystem::path>>
Desktop::open_dialog(const OpenDialogOptions& options) {
  return on_main([this, &options]() -> std::optional<std::vector<std::filesystem::path>> {
    auto action =
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(options.title.empty() ? nullptr : options.title.c_str(),
                                    parent_window(), action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, options.multiple);
    add_filters(chooser, options.filters);
    set_default_path(chooser, options.default_path, false);
    std::optional<std::vector<std::filesystem::path>> chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      chosen.emplace();
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* f = files; f; f = f->next) {
        chosen->emplace_back(static_cast<char*>(f->data));
        g_free(f->data);
      }
      g_slist_free(files);
    }
    g_object_unref(dialog);
    return chosen;
  });
}

std::optional<std::filesystem::path> Desktop::save_dialog(const SaveDialogOptions& options) {
  return on_main([this, &options]() -> std::optional<std::filesystem::path> {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        options.title.empty() ? nullptr : options.title.c_str(), parent_window(),
        GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, options.filters);
    set_default_path(chooser, options.default_path, true);
    std::optional<std::filesystem::path> chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      char* name = gtk_file_chooser_get_filename(chooser);
      if (name) chosen = std::filesystem::path(name);
      g_free(name);
    }
    g_object_unref(dialog);
    return chosen;
  });
}

void Desktop::message(const MessageOptions& options) {
  on_main([this, &options] {
    GtkMessageType type = options.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                          : options.kind == MessageKind::Error ? GTK_MESSAGE_ERROR
                                                               : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(parent_window(), GTK_DIALOG_MODAL, type,
                                               GTK_BUTTONS_NONE, "%s", options.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.c_str(), GTK_RESPONSE_OK);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  });
}

bool Desktop::confirm(const MessageOptions& options) {
  return on_main([this, &options] {
    GtkWidget* dialog = confirm_dialog(parent_window(), options);
    bool ok = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK;
    gtk_widget_destroy(dialog);
    return ok;
  });
}

void Desktop::confirm_async(const MessageOptions& options, std::function<void(bool)> answered) {
  on_main([this, &options, &answered] {
    GtkWidget* dialog = confirm_dialog(parent_window(), options);
    // Any response, a close of the dialog included, answers once.
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto& done = *static_cast<std::function<void(bool)>*>(data);
          if (done) std::exchange(done, nullptr)(response == GTK_RESPONSE_OK);
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        new std::function<void(bool)>(std::move(answered)),
        [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
        GConnectFlags(0));
    gtk_widget_show(dialog);
  });
}

std::expected<void, std::string> Desktop::notify(std::string_view title, std::string_view body) {
  std::string t(title), b(body);
  NotifyNotification* n = notify_notification_new(t.c_str(), b.c_str(), nullptr);
  GError* error = nullptr;
  bool shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (shown) return {};
  std::string text = error ? error->message : "the notification service did not answer";
  if (error) g_error_free(error);
  return std::unexpected(text);
}

std::expected<void, std::string> Desktop::open_url(std::string_view url) {
  return opener::open_with_default_handler(url);
}

std::expected<void, std::string> Desktop::open_path(const std::filesystem::path& path) {
  return opener::open_with_default_handler(path.string());
}

std::expected<void, std::string> Desktop::reveal(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec || !std::filesystem::exists(absolute, ec))
    return std::unexpected(fmt::format("Could not reveal {}: it does not exist", path.string()));
  return platform::reveal(absolute);
}

std::expected<void, std::string> Desktop::autostart_enable() {
  if (executable_.empty())
    return std::unexpected(std::string("The running program could not be found."));
  return autostart::enable(context_.product_name, executable_);
}

std::expected<void, std::string> Desktop::autostart_disable() {
  return autostart::disable(context_.product_name);
}

std::expected<bool, std::string> Desktop::autostart_enabled() {
  return autostart::is_enabled(context_.product_name);
}

std::expected<void, std::string> Desktop::install_app_menu(std::function<void()> on_quit) {
  return on_main([this, &on_quit]() -> std::expected<void, std::string> {
    if (!application_) return std::unexpected(std::string("the application is not running"));
    on_quit_ = std::move(on_quit);
    if (!g_action_map_lookup_action(G_ACTION_MAP(application_), "app-quit")) {
      GSimpleAction* action = g_simple_action_new("app-quit", nullptr);
      g_signal_connect(action, "activate",
                       G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
                         auto* desktop = static_cast<Desktop*>(self);
                         if (desktop->on_quit_) desktop->on_quit_();
                       }),
                       this);
      g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(action));
      g_object_unref(action);
    }
    // Linux desktops show no global menu bar; the accelerator is the item.
    const char* accels[] = {"<Primary>q", nullptr};
    gtk_application_set_accels_for_action(application_, "app.app-quit", accels);
    return {};
  });
}

bool Desktop::move_window(std::string_view label, int x, int y) {
  return on_main([this, label, x, y] {
    Window* w = find(label);
    if (!w) return false;
    const int scale = std::max(1, gtk_widget_get_scale_factor(w->window));
    gtk_window_move(GTK_WINDOW(w->window), x / scale, y / scale);
    return true;
  });
}

namespace {

Monitor physical(GdkMonitor* monitor) {
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  return Monitor{area.x * scale, area.y * scale, area.width * scale, area.height * scale};
}

} // namespace

std::expected<std::optional<Monitor>, std::string> Desktop::window_monitor(std::string_view label) {
  return on_main([this, label]() -> std::expected<std::optional<Monitor>, std::string> {
    Window* w = find(label);
    GdkWindow* gdk = w ? gtk_widget_get_window(w->window) : nullptr;
    if (!gdk) return std::unexpected(std::string("the window is not on a screen yet"));
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
    if (!monitor) return std::optional<Monitor>();
    return std::optional(physical(monitor));
  });
}

std::expected<std::optional<Monitor>, std::string> Desktop::primary_monitor() {
  return on_main([]() -> std::expected<std::optional<Monitor>, std::string> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::unexpected(std::string("no display"));
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // X servers without a marked primary monitor: the first one stands in.
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
      monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::optional<Monitor>();
    return std::optional(physical(monitor));
  });
}

void Desktop::set_activation_policy(ActivationPolicy policy) {
  on_main([this, policy] {
    policy_ = policy;
    // No Dock here: the accessory policy keeps "main" out of the taskbar.
    if (Window* main = find("main"))
      gtk_window_set_skip_taskbar_hint(GTK_WINDOW(main->window),
                                       policy == ActivationPolicy::Accessory);
  });
}

void Desktop::set_tray_menu(const std::vector<MenuRow>& rows) {
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* quick = nullptr;
  for (const auto& row : rows) {
    if (row.separator) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* item = gtk_menu_item_new_with_label(row.label.c_str());
    gtk_widget_set_sensitive(item, row.enabled);
    using Chosen = std::pair<Desktop*, std::string>;
    auto on_activate = +[](GtkMenuItem*, gpointer data) {
      auto* chosen = static_cast<Chosen*>(data);
      if (chosen->first->tray_handlers_.on_item)
        chosen->first->tray_handlers_.on_item(chosen->second);
    };
    g_signal_connect_data(
        item, "activate", G_CALLBACK(on_activate), new Chosen(this, row.id),
        [](gpointer data, GClosure*) { delete static_cast<Chosen*>(data); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    if (row.id == "quick") quick = item;
  }
  gtk_widget_show_all(menu);
  // The middle-click target is looked for in the indicator's current menu,
  // so it is set once the new menu is in place: a target outside the current
  // menu makes the indicator walk past the menu's missing attach widget.
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  // The indicator's middle click chooses "Quick ask…".
  if (quick) app_indicator_set_secondary_activate_target(indicator_, quick);
}

std::optional<std::filesystem::path> Desktop::write_tray_icon() {
  std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / context_.identifier;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::nullopt;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(context_.default_icon.data(), GDK_COLORSPACE_RGB,
                                               TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
  if (!pixbuf) return std::nullopt;
  auto file = dir / "corvanthis-tray.png";
  bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return std::nullopt;
  return dir;
}

std::expected<void, std::string> Desktop::tray_create(std::string_view id, std::string_view title,
                                                      const std::vector<MenuRow>& rows,
                                                      TrayHandlers handlers) {
  return on_main([&]() -> std::expected<void, std::string> {
    if (indicator_) return std::unexpected(std::string("the tray icon exists already"));
    tray_handlers_ = std::move(handlers);
    std::string name(id);
    auto icons = write_tray_icon();
    indicator_ =
        icons
            ? app_indicator_new_with_path(name.c_str(), "corvanthis-tray",
                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icons->c_str())
            : app_indicator_new(name.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return std::unexpected(std::string("the tray icon could not be created"));
    app_indicator_set_title(indicator_, std::string(title).c_str());
    set_tray_menu(rows);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  });
}

std::expected<void, std::string> Desktop::tray_set_menu(const std::vector<MenuRow>& rows) {
  return on_main([&]() -> std::expected<void, std::string> {
    if (!indicator_) return std::unexpected(std::string("there is no tray icon"));
    set_tray_menu(rows);
    return {};
  });
}

std::expected<void, std::string> Desktop::tray_set_label(std::string_view label) {
  std::string text(label);
  return on_main([&]() -> std::expected<void, std::string> {
    if (!indicator_) return std::unexpected(std::string("there is no tray icon"));
    app_indicator_set_label(indicator_, text.c_str(), text.c_str());
    return {};
  });
}

std::expected<void, std::string> Desktop::tray_set_title(std::string_view title) {
  std::string text(title);
  return on_main([&]() -> std::expected<void, std::string> {
    if (!indicator_) return std::unexpected(std::string("there is no tray icon"));
    app_indicator_set_title(indicator_, text.c_str());
    return {};
  });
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

// The desktop mode -----------------------------------------------------------

namespace {

struct ConfigJob {
  std::optional<config::Context> context;
};

void* build_config(void* data) {
  static_cast<ConfigJob*>(data)->context = config::build_context(config::embedded_assets());
  return nullptr;
}

} // namespace

} // namespace platform::gtk

namespace platform {

int run_desktop(int argc, char** argv, DesktopHooks hooks) {
  bool hidden = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--hidden") hidden = true;

  // The configuration is built on a thread with an 8 MiB stack.
  gtk::ConfigJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &gtk::build_config, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return 1;
  }
  pthread_join(thread, nullptr);

  gtk::Desktop desktop(*job.context, std::move(hooks), hidden);
  return desktop.run(argc > 0 ? argv[0] : const_cast<char*>("corvanthis"));
}

int run_desktop(int argc, char** argv) {
  return run_desktop(argc, argv, DesktopHooks{});
}

} // namespace platform
