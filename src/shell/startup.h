// The start-up hook of the desktop mode: one ordered list of named steps that
// brings the program from a cold start to a running state. Each subsystem owns
// its step; later subsystems add theirs at their place in `steps()`.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"
#include "types/json.h"
#include "usage/fetch.h"

namespace state {
struct AppState;
class StateRegistry;
} // namespace state
namespace rt {
class Runtime;
}
namespace platform {
struct App;
struct Work;
} // namespace platform

namespace shell::startup {

// What the desktop host does for the hook; every member may be empty in a
// headless run.
struct Hooks {
  // Installs the application menu with its "app-quit" item; the error is the
  // framework's text.
  std::function<std::expected<void, std::string>()> install_menu;
  std::function<void()> show_main;
  std::function<void()> set_accessory;
};

struct Context {
  std::vector<std::string> args;
  std::filesystem::path temp_dir;
  // Resolved by the host; an error ends start-up.
  std::expected<std::filesystem::path, std::string> data_dir =
      std::unexpected(std::string("the data folder was not resolved"));
  state::StateRegistry& registry;
  Hooks hooks;
  // Starts background work on the application's runtime (the price fetch).
  usage::Spawner spawn;
  // The application's runtime, which the preview servers run on; without it
  // (a test of the steps alone) the state has no preview registry.
  rt::Runtime* runtime = nullptr;
  // The desktop's application handle: the tray and its watcher are built for
  // it. Without one (a headless run) there is no tray.
  platform::App* desktop = nullptr;
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };

  // Filled by the steps.
  std::optional<store::sqlite::Connection> connection; // between opening and the state
  std::shared_ptr<state::AppState> app;
};

struct Step {
  std::string_view name;
  std::function<std::expected<void, std::string>(Context&)> run;
};

// The steps in their order.
const std::vector<Step>& steps();

// Runs every step; the first error ends start-up and is returned unchanged.
std::expected<void, std::string> run(Context& context);

// Removes entries of `dir` named with a prefix of `proc::temp::kinds` and
// last modified an hour or more before `now`. Links are removed as links and
// never followed; entries of other owners, and entries whose holder keeps its
// shared lock on them, are left alone.
void sweep_temp(const std::filesystem::path& dir, std::chrono::system_clock::time_point now);

// What the desktop integration reads of the running program, looked up in
// `registry` at each call.
platform::Work work_readers(state::StateRegistry& registry);

// What a quit would stop besides the agents: the active flow run, evaluation
// runs and agent arenas in progress; a state not registered counts none.
std::size_t other_busy(state::StateRegistry& registry);

// Lets usage::record read the listing of a provider whose prices are not
// stored yet, on tasks started by `spawn`.
void install_listing_reader(usage::Spawner spawn);

// The background jobs of runs cut off by a quit and, given the runtime that
// runs agents, the agents' resume operation; each registered unless one is.
void register_background_services(state::StateRegistry& registry, rt::Runtime* runtime);

// The temporary folder: TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir();

// "--hidden" exactly, in any position.
bool has_hidden_flag(const std::vector<std::string>& args);

// A switch that is on only when stored as JSON true (`remote_enabled`,
// `background_auto_resume`).
bool switch_on(const std::optional<types::Json>& stored);

} // namespace shell::startup
