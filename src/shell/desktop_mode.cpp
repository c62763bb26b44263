#include "shell/desktop_mode.h"

#include "usage/fetch.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/dispatcher.h"
#include "core/rt.h"
#include "core/state.h"
#include "platform/app.h"
#include "platform/background.h"
#include "platform/desktop.h"
#include "platform/feedback/feedback.h"
#include "platform/restart.h"
#include "shell/commands.h"
#include "shell/exit_steps.h"
#include "shell/startup.h"

namespace shell {

int run_desktop(int argc, char** argv) {
  // Declared before the dispatcher so that they outlive it.
  rt::Runtime runtime;
  state::StateRegistry registry;
  // The desktop integration's handle; its watcher is joined when it goes,
  // after the window loop has ended.
  std::unique_ptr<platform::App> desktop;
  std::unique_ptr<Dispatcher> dispatcher;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  // The crash hook goes in before the first web view: WebKit's script engine
  // adds fault handlers of its own and hands on the faults it does not claim.
  // Start-up's own step finds it installed.
  if (auto dir = state::default_data_dir())
    platform::feedback::install_hook(platform::feedback::kVersion, *dir);

  platform::DesktopHooks hooks;
  // Repricing earlier usage waits until the page is up.
  hooks.first_page = [&registry, &runtime] {
    if (auto* app = registry.try_get<state::AppState>())
      usage::startup_pricing(
          *app, [&runtime](usage::Task task) { return runtime.spawn(std::move(task)); });
  };
  hooks.setup =
      [&](platform::DesktopApp& app) -> std::expected<platform::CallHandler, std::string> {
    desktop = std::make_unique<platform::App>(
        platform::App{.host = app.host, .work = startup::work_readers(registry), .tray = {}});
    startup::Context context{
        .args = args,
        .temp_dir = startup::temp_dir(),
        .registry = registry,
        // The desktop shows "main" itself after this hook unless --hidden.
        .hooks = {
            .install_menu =
                [&app, &desktop] {
                  return app.host.install_app_menu(
                      [&desktop] { platform::background::request_quit(*desktop); });
                },
            .set_accessory =
                [&app] { app.host.set_activation_policy(platform::ActivationPolicy::Accessory); }},
        .spawn = [&runtime](usage::Task task) { return runtime.spawn(std::move(task)); },
        .runtime = &runtime,
        .desktop = desktop.get(),
    };
    if (app.data_dir.empty()) {
      auto dir = state::default_data_dir();
      if (!dir) return std::unexpected(dir.error());
      context.data_dir = *dir;
    } else {
      context.data_dir = app.data_dir;
    }
    if (auto started = startup::run(context); !started) return std::unexpected(started.error());
    // Commands that reach the desktop find the host and the handle here; both
    // outlive the dispatcher.
    registry.manage(std::shared_ptr<platform::Host>(&app.host, [](platform::Host*) {}));
    registry.manage(std::shared_ptr<platform::App>(desktop.get(), [](platform::App*) {}));
    dispatcher = std::make_unique<Dispatcher>(registry, runtime, app.commands.executor());
    register_all(*dispatcher);
    return [&dispatcher](Call call) { return dispatcher->dispatch(std::move(call)); };
  };
  hooks.close_requested = [&](platform::DesktopApp& app, std::string_view label) {
    if (!desktop) return platform::background::decide_close(label, true, 0);
    return platform::background::handle_close(app.host, label,
                                              platform::background::close_services(*desktop));
  };

  hooks.exiting = [&](platform::DesktopApp&) {
    if (desktop) desktop->watcher.request_stop();
    run_exit_steps(registry);
  };

  const int status = platform::run_desktop(argc, argv, std::move(hooks));
  if (dispatcher) dispatcher->wait_idle();
  runtime.stop();
  dispatcher.reset();
  desktop.reset();
  if (platform::RESTART_PENDING) {
    std::string failed = platform::restart_in_place(argv);
    std::fprintf(stderr, "[corvanthis] could not restart: %s\n", failed.c_str());
  }
  return status;
}

} // namespace shell
