// The application: its start, its loop and the desktop services that need
// no window (notifications, the opener, launch at login, the quit shortcut).
#include "platform/gtk/desktop.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include <libnotify/notify.h>
#include <pthread.h>

#include <fmt/format.h>

#include "core/state.h"
#include "platform/autostart.h"
#include "platform/opener.h"
#include "platform/reveal.h"
#include "platform/start_trace.h"
#include "platform/tray.h"
#include "platform/updater.h"

namespace platform::gtk {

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
  // The main window's page starts loading before the application registers:
  // registering runs the toolkit's start-up, which loads its theme, and the
  // web process starts meanwhile. The first instance then builds the window
  // around the view before the loop; a later launch, which only activates
  // the first instance, drops the view. A failed registration is reported by
  // the run below.
  start_main();
  if (g_application_register(G_APPLICATION(application_), nullptr, nullptr) &&
      !g_application_get_is_remote(G_APPLICATION(application_)))
    finish_main();
  else
    drop_view(context_.main.label);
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

void Desktop::prepare_main() {
  start_main();
  finish_main();
}

void Desktop::start_main() {
  if (!web_context_) setup_web_context();
  start_view(context_.main);
}

void Desktop::finish_main() {
  if (auto main = create_window(context_.main); !main) main_error_ = main.error();
}

void Desktop::activate() {
  if (activated_) {
    // A later launch activated this instance: bring "main" forward.
    tray::show_main(*this, std::nullopt);
    return;
  }
  activated_ = true;
  if (Window* main = find(context_.main.label); !main || !main->window) prepare_main();
  if (main_error_) {
    std::fprintf(stderr, "Failed to setup app: %s\n", main_error_->c_str());
    exit(1);
    return;
  }
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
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
  register_schemes();
  if (automation_) allow_automation();
}

// The driver's session gets our application's name and drives "main".
void Desktop::allow_automation() {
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
