#include "shell/exit_steps.h"

#include <chrono>

#include "agent/registry.h"
#include "core/state.h"
#include "ollama/cancel.h"
#include "platform/background/cut_off.h"
#include "preview/state.h"
#include "remote/remote.h"
#include "sysaudio/capture.h"
#include "terminal/state.h"

namespace shell {
namespace {

void kill_dev_servers(state::StateRegistry& registry) {
  if (auto* app = registry.try_get<state::AppState>(); app && app->preview)
    app->preview->kill_devs();
}

void stop_previews(state::StateRegistry& registry) {
  if (auto* app = registry.try_get<state::AppState>(); app && app->preview)
    app->preview->stop_all();
}

// Every terminal's shell and foreground job are ended before the process
// goes: the kills are waited for (about a second for a shell that ignores
// the hang-up), or their signals would never be sent.
void kill_terminals(state::StateRegistry& registry) {
  auto* terminals = registry.try_get<terminal::State>();
  if (!terminals) return;
  terminals->close_all();
  terminal::wait_quiet(std::chrono::milliseconds(1500));
}

// A capture's worker would otherwise go on sending frames to windows that
// are being torn down.
void stop_system_audio(state::StateRegistry&) {
  sysaudio::stop_running();
}

} // namespace

const std::vector<ExitStep>& exit_steps() {
  // Development servers are killed before the preview servers. Model work that can be stopped by
  // name (chat replies, downloads) is stopped first, so that the exit never waits for a reply to
  // end on its own; the pages have saved their replies in progress by then.
  static const std::vector<ExitStep> list = {
      {.name = "model work",
       .run =
           [](state::StateRegistry& registry) {
             if (auto* app = registry.try_get<state::AppState>(); app && app->cancels)
               app->cancels->raise_all();
           }},
      // Live agent runs end without waiting for their model, tool or
      // approval; their stored rows stay cut off for the next start to mark.
      {.name = "agent runs",
       .run =
           [](state::StateRegistry& registry) {
             if (auto* app = registry.try_get<state::AppState>(); app && app->agents)
               app->agents->close_all();
           }},
      // The phone server drops its connections at once, event streams included.
      {.name = "remote server",
       .run =
           [](state::StateRegistry& registry) {
             if (auto* remote = registry.try_get<remote::State>()) remote::shut_down(*remote);
           }},
      {"development servers", kill_dev_servers},
      {"preview servers", stop_previews},
      {"kill terminals", kill_terminals},
      {"stop system audio", stop_system_audio},
      // The launch auto-resume and the queue of resume-all.
      {.name = "background jobs",
       .run =
           [](state::StateRegistry& registry) {
             if (auto* jobs = registry.try_get<platform::background::Jobs>()) jobs->stop();
           }},
  };
  return list;
}

void run_exit_steps(state::StateRegistry& registry, const std::vector<ExitStep>& steps) {
  for (const auto& step : steps)
    if (step.run) step.run(registry);
}

} // namespace shell
