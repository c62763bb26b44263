// The GTK desktop: the application, its windows and web views, the URI
// schemes and the page bridge. Internal to the GTK host.
#pragma once

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <type_traits>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include "config/context.h"
#include "platform/desktop.h"
#include "platform/gtk/answer_wait.h"
#include "platform/gtk/bridge_script.h"
#include "platform/gtk/page.h"

namespace platform::gtk {

class Desktop final : public platform::Host {
public:
  Desktop(const config::Context& context, DesktopHooks hooks, bool hidden);
  ~Desktop() override;

  int run(char* argv0);

  // Host
  std::vector<std::string> window_labels() override;
  std::optional<WindowInfo> window_info(std::string_view label) override;
  bool window_exists(std::string_view label) override;
  bool window_visible(std::string_view label) override;
  bool show_window(std::string_view label) override;
  bool hide_window(std::string_view label) override;
  bool focus_window(std::string_view label) override;
  bool unminimize_window(std::string_view label) override;
  std::expected<void, std::string> create_quick_window() override;
  bool move_window(std::string_view label, int x, int y) override;
  std::expected<std::optional<Monitor>, std::string>
  window_monitor(std::string_view label) override;
  std::expected<std::optional<Monitor>, std::string> primary_monitor() override;
  void set_activation_policy(ActivationPolicy policy) override;
  std::expected<void, std::string> tray_create(std::string_view id, std::string_view title,
                                               const std::vector<MenuRow>& rows,
                                               TrayHandlers handlers) override;
  std::expected<void, std::string> tray_set_menu(const std::vector<MenuRow>& rows) override;
  std::expected<void, std::string> tray_set_label(std::string_view label) override;
  std::expected<void, std::string> tray_set_title(std::string_view title) override;
  void emit(std::string_view label, std::string_view event, const Json& payload) override;
  std::optional<std::vector<std::filesystem::path>>
  open_dialog(const OpenDialogOptions& options) override;
  std::optional<std::filesystem::path> save_dialog(const SaveDialogOptions& options) override;
  void message(const MessageOptions& options) override;
  bool confirm(const MessageOptions& options) override;
  void confirm_async(const MessageOptions& options, std::function<void(bool)> answered) override;
  std::expected<void, std::string> notify(std::string_view title, std::string_view body) override;
  std::expected<void, std::string> open_url(std::string_view url) override;
  std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
  std::expected<void, std::string> reveal(const std::filesystem::path& path) override;
  std::expected<void, std::string> autostart_enable() override;
  std::expected<void, std::string> autostart_disable() override;
  std::expected<bool, std::string> autostart_enabled() override;
  std::expected<void, std::string> install_app_menu(std::function<void()> on_quit) override;
  void exit(int code) override;
  void restart() override;

private:
  struct Window {
    config::WindowConfig config;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::shared_ptr<Page> page;
  };

  // Runs `fn` on the GTK thread and waits for its result.
  template <class F> auto on_main(F fn) -> decltype(fn());

  // The application (desktop.cpp).
  void register_facilities();
  void activate();
  // The web context and the main window, its page loading: the view first,
  // then its top-level, which needs the registered application.
  void prepare_main();
  void start_main();
  void finish_main();
  void setup_web_context();
  void allow_automation();
  static void on_activate(GApplication*, gpointer self);

  // One window and its web view (window_view.cpp): built in steps, then
  // connected to its handlers.
  std::expected<Window*, std::string> create_window(const config::WindowConfig& config);
  // The two steps of create_window: the view, its page loading, kept under
  // the label; then its top-level. drop_view ends a view never put in one.
  Window* start_view(const config::WindowConfig& config);
  std::expected<void, std::string> attach_top_level(Window& window);
  void drop_view(std::string label);
  GtkWidget* new_top_level(const config::WindowConfig& config);
  WebKitUserContentManager* new_content_manager(const std::string& label);
  WebKitSettings* new_settings() const;
  WebKitWebView* new_view(WebKitUserContentManager* content, WebKitSettings* settings);
  // A signal handler's binding to the window of a label.
  struct Labelled;
  void connect_view(Window& window);
  void connect_top_level(const Window& window);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                                        gpointer);
  static gboolean on_permission_query(WebKitWebView*, WebKitPermissionStateQuery* query, gpointer);

  // The windows (windows.cpp).
  Window* find(std::string_view label);
  // Runs `act` on the window of `label` on the GTK thread; false when there
  // is none.
  bool act_on_window(std::string_view label, void (*act)(GtkWidget*));
  gboolean on_delete(Window& window);
  GtkWindow* parent_window();

  // The page bridge (bridge.cpp).
  // A call of the page's bridge, read.
  struct PageCall {
    std::uint64_t id = 0;
    std::string cmd;
    Json args = Json::object();
  };
  void on_script_message(Window& window, WebKitJavascriptResult* result);
  // A message of the staged form: "#", its head (JSON), a line feed, a body.
  void on_staged_message(Window& window, std::string_view head, std::string_view body);
  void hand_on(Window& window, PageCall call);
  void answer_error(const std::shared_ptr<Page>& page, std::uint64_t id, std::string text);

  // The URI schemes (schemes.cpp).
  void register_schemes();
  void serve_assets(WebKitURISchemeRequest* request);
  void serve_image(WebKitURISchemeRequest* request);

  // The exit (quit.cpp).
  // GTK thread: lets each page save what it must keep (replies in progress),
  // for a bounded time, then ends the loop.
  void quit_after_pages();
  void quit_now();
  static void on_shutdown(GApplication*, gpointer self);

  // The tray (tray.cpp).
  // GTK thread: gives the indicator a menu of the rows whose items report
  // their ids.
  void set_tray_menu(const std::vector<MenuRow>& rows);
  // The default window icon as a PNG in the runtime folder, for the indicator.
  std::optional<std::filesystem::path> write_tray_icon();

  const config::Context& context_;
  DesktopHooks hooks_;
  // Shared with the calls' responders, which may answer after the host ends;
  // it outlives the command thread's last jobs.
  std::shared_ptr<AnswerWait> answer_wait_ = std::make_shared<AnswerWait>();
  CommandThread commands_;
  DesktopApp app_;
  CallHandler handler_;
  GtkApplication* application_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  bool activated_ = false;
  std::optional<std::string> main_error_; // the main window could not be made
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_; // GTK thread only
  // Every call of our bridge carries it (see bridge_script.h).
  const std::string bridge_key_ = new_bridge_key();
  std::filesystem::path executable_;
  std::atomic<int> exit_code_{-1};
  std::atomic<bool> loop_running_{false};
  std::atomic<bool> closing_{false}; // the loop is ending
  bool automation_ = false;
  std::function<void()> on_quit_; // the "app-quit" action; GTK thread only
  // The exit in progress; GTK thread only.
  bool quitting_ = false;
  bool quit_done_ = false;
  int pages_left_ = 0;
  guint quit_timer_ = 0;
  // The tray; GTK thread only.
  AppIndicator* indicator_ = nullptr;
  TrayHandlers tray_handlers_;
  ActivationPolicy policy_ = ActivationPolicy::Regular;
};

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
  struct Release {
    AnswerWait& wait;
    ~Release() { wait.release(); }
  } release{*answer_wait_};
  return result.get();
}

} // namespace platform::gtk
