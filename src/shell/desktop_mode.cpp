#include "shell/desktop_mode.h"

#include <memory>
#include <string>
#include <vector>

#include "arena_agents/runner.h"
#include "core/dispatcher.h"
#include "core/rt.h"
#include "core/state.h"
#include "evals/runner.h"
#include "platform/background.h"
#include "platform/desktop.h"
#include "shell/commands.h"
#include "shell/exit_steps.h"
#include "shell/startup.h"
#include "store/db.h"
#include "store/settings.h"

namespace shell {

int run_desktop(int argc, char** argv) {
  // Declared before the dispatcher so that they outlive it.
  rt::Runtime runtime;
  state::StateRegistry registry;
  std::unique_ptr<Dispatcher> dispatcher;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  // Running evaluations and arenas; a state not registered yet counts none.
  const platform::background::QuitServices quit_services{.working = [&registry] {
    platform::background::WorkCounts counts;
    if (auto* evals = registry.try_get<evals::runner::State>())
      counts.other += evals->busy->count();
    if (auto* arenas = registry.try_get<arena_agents::runner::State>())
      counts.other += arenas->busy->count();
    return counts;
  }};

  platform::DesktopHooks hooks;
  hooks.setup =
      [&](platform::DesktopApp& app) -> std::expected<platform::CallHandler, std::string> {
    startup::Context context{
        .args = args,
        .temp_dir = startup::temp_dir(),
        .registry = registry,
        // The desktop shows "main" itself after this hook unless --hidden.
        .hooks = {.install_menu =
                      [&app, &quit_services] {
                        return app.host.install_app_menu([&app, &quit_services] {
                          platform::background::request_quit(app.host, quit_services);
                        });
                      }},
        .spawn = [&runtime](usage::Task task) { return runtime.spawn(std::move(task)); },
        .runtime = &runtime,
    };
    if (app.data_dir.empty()) {
      auto dir = state::default_data_dir();
      if (!dir) return std::unexpected(dir.error());
      context.data_dir = *dir;
    } else {
      context.data_dir = app.data_dir;
    }
    if (auto started = startup::run(context); !started) return std::unexpected(started.error());
    // Commands that reach the desktop (revealing a file) find the host here;
    // it outlives the dispatcher.
    registry.manage(std::shared_ptr<platform::Host>(&app.host, [](platform::Host*) {}));
    dispatcher = std::make_unique<Dispatcher>(registry, runtime, app.commands.executor());
    register_all(*dispatcher);
    return [&dispatcher](Call call) { return dispatcher->dispatch(std::move(call)); };
  };
  hooks.close_requested = [&](platform::DesktopApp& app, std::string_view label) {
    auto* state = registry.try_get<state::AppState>();
    platform::background::CloseServices services{
        .get_setting = [state](std::string_view key) -> std::optional<types::Json> {
          if (!state || !state->db) return std::nullopt;
          return store::setting(*state->db, key);
        },
        .set_setting =
            [state](std::string_view key, const types::Json& value) {
              if (state && state->db) (void)store::set_setting_value(*state->db, key, value);
            },
        .working =
            [&quit_services] {
              auto counts = quit_services.working();
              return counts.agents + counts.other;
            },
        .request_quit =
            [&app, &quit_services] { platform::background::request_quit(app.host, quit_services); },
        .warn =
            [state](std::string_view text) {
              if (state && state->db) store::log(*state->db, "warn", "background", text);
            },
    };
    return platform::background::handle_close(app.host, label, services);
  };

  hooks.exiting = [&](platform::DesktopApp&) { run_exit_steps(registry); };

  const int status = platform::run_desktop(argc, argv, std::move(hooks));
  if (dispatcher) dispatcher->wait_idle();
  runtime.stop();
  dispatcher.reset();
  return status;
}

} // namespace shell
