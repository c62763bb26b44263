/*
 * Brings the program's state up through one ordered list of steps that share a Context, and
 * supplies the helpers around it. Early steps work on a bare database connection; building the
 * application state moves that connection into the shared database handle, and later steps reach
 * it through the application state. Steps whose failure the program can live with report success
 * themselves, because the first error a step returns ends start-up. The readers made for the
 * platform layer look up their state in the registry at each call.
 */
#include "shell/startup.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/commands/continue.h"
#include "agent/registry.h"
#include "approvals/approvals.h"
#include "arena_agents/runner.h"
#include "arena_agents/store.h"
#include "bounded/bounded.h"
#include "core/state.h"
#include "evals/run.h"
#include "evals/runner.h"
#include "flows/runner/decisions.h"
#include "hardware/hw_state.h"
#include "lab/state.h"
#include "library/lib.h"
#include "mcp/slots.h"
#include "net/http.h"
#include "ollama/cancel.h"
#include "platform/app.h"
#include "platform/background.h"
#include "platform/background/cut_off.h"
#include "platform/feedback/feedback.h"
#include "platform/tray.h"
#include "preview/state.h"
#include "proc/temp.h"
#include "providers/lists/models.h"
#include "remote/remote.h"
#include "runs/load.h"
#include "runs/store.h"
#include "shell/tables.h"
#include "store/db.h"
#include "store/settings.h"
#include "terminal/state.h"
#include "threads/thread.h"
#include "usage/listed.h"

namespace shell::startup {
namespace fs = std::filesystem;
namespace {

// An hour, compared in whole seconds: an entry last modified 3,599.9 seconds ago counts as 3,599
// and stays, one of 3,600 seconds may go.
constexpr auto kStaleAge = std::chrono::seconds(3600);

// Only names that start with a known prefix are candidates, so other programs' files in the same
// folder are left alone.
bool swept_name(std::string_view name) {
  for (const auto& kind : proc::temp::kinds())
    if (name.starts_with(kind.prefix)) return true;
  return false;
}

std::expected<void, std::string> sweep_step(Context& context) {
  sweep_temp(context.temp_dir, context.now());
  return {};
}

// The steps up to the building of the application state dereference context.connection without a
// check; they rely on this step's error ending start-up.
std::expected<void, std::string> open_database(Context& context) {
  if (!context.data_dir) return std::unexpected(context.data_dir.error());
  auto connection = store::open(*context.data_dir, shell::table_setups());
  if (!connection) return std::unexpected(connection.error());
  context.connection.emplace(std::move(*connection));
  return {};
}

// Before any command can start a run: runs a closed program left working.
std::expected<void, std::string> interrupt_runs(Context& context) {
  runs::mark_interrupted(*context.connection);
  return {};
}

// Copies whose folder is gone (not found, or not a folder) are marked removed;
// a folder that cannot be examined for another reason keeps its row.
std::expected<void, std::string> sweep_threads(Context& context) {
  auto& db = *context.connection;
  std::vector<std::string> gone;
  if (auto stmt = db.prepare(
          fmt::format("SELECT {} FROM threads WHERE removed_at IS NULL", threads::kColumns))) {
    // A read error ends the scan like the last row does, and the folders found missing so far are
    // still marked. A row that cannot be decoded is skipped.
    while (true) {
      auto row = stmt->step();
      if (!row || !*row) break;
      auto thread = threads::row(*stmt);
      if (!thread) continue;
      std::error_code ec;
      const auto status = std::filesystem::status(thread->path, ec);
      // A regular file at the path gives no error but is no folder, so it counts as missing; a
      // permission error is neither of the two codes, so that row is kept.
      const bool missing =
          ec ? ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory
             : status.type() != std::filesystem::file_type::directory;
      if (missing) gone.push_back(thread->path);
    }
  }
  // Marked only after the scan, when the SELECT statement is gone, so the table is not changed
  // while it is being read.
  for (const auto& path : gone)
    threads::mark_removed(db, path);
  return {};
}

// Evaluation runs and arenas a closed program left running become "stopped";
// arena worktrees and folders nothing needs any more go.
std::expected<void, std::string> stop_evaluations(Context& context) {
  evals::recover_on_launch(*context.connection);
  arena_agents::recover_on_launch(*context.connection, *context.data_dir);
  return {};
}

// Managed states of their own, each kept when one is registered already.
std::expected<void, std::string> register_states(Context& context) {
  context.registry.manage(std::make_shared<terminal::State>());
  context.registry.manage(std::make_shared<evals::runner::State>());
  context.registry.manage(std::make_shared<arena_agents::runner::State>());
  // Registers the job holder and, with a runtime, the resumer that auto_resume looks up later.
  register_background_services(context.registry, context.runtime);
  return {};
}

// Ends the life of context.connection: steps that need the bare connection must come before this
// one, steps that use context.app after it.
std::expected<void, std::string> build_state(Context& context) {
  auto app = std::make_shared<state::AppState>();
  app->data_dir = *context.data_dir;
  app->db = std::make_shared<store::Db>(std::move(*context.connection));
  // A moved-from optional still counts as filled; the reset makes it plainly empty.
  context.connection.reset();
  // An exception from the client's constructor becomes this step's error, as run() catches none.
  try {
    app->http = std::make_shared<net::Client>();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  app->hw = std::make_shared<hardware::HwState>();
  app->cancels = std::make_shared<ollama::CancelRegistry>();
  app->agents = std::make_shared<agent::Registry>();
  app->decisions = std::make_shared<flows::runner::Decisions>();
  app->library = std::make_shared<library::Core>();
  // Without a runtime `preview` stays null, so its users have to test it, as the exit steps do.
  if (context.runtime) app->preview = preview::State::create(*context.runtime);
  app->lab = std::make_shared<lab::State>();
  app->mcp = std::make_shared<mcp::Slots>();
  app->tray = std::make_shared<platform::tray::Slot>();
  // A state registered earlier stays; start-up goes on with its own handle.
  context.registry.manage(app);
  context.app = std::move(app);
  return {};
}

// The desktop reprices once its first page has loaded (run_desktop); without
// a window it starts at once. Either way it runs on a task of its own.
std::expected<void, std::string> reprice_usage(Context& context) {
  install_listing_reader(context.spawn);
  if (context.desktop)
    usage::set_spawner(context.spawn);
  else
    usage::startup_pricing(*context.app, context.spawn);
  return {};
}

// The desktop program's crash reports; before the first web view, whose
// script engine adds fault handlers of its own and hands on the rest.
std::expected<void, std::string> install_crash_hook(Context& context) {
  if (context.desktop)
    platform::feedback::install_hook(platform::feedback::kVersion, context.app->data_dir);
  return {};
}

// The tray slot is shared between the application state and the desktop, and has to be set first
// because build() is given only the desktop. Unlike a menu failure, a tray failure is passed on
// and ends start-up.
std::expected<void, std::string> build_tray(Context& context) {
  if (!context.desktop) return {};
  context.desktop->tray = context.app->tray;
  return platform::tray::build(*context.desktop);
}

std::expected<void, std::string> start_watcher(Context& context) {
  if (context.desktop) context.desktop->watcher = platform::tray::watch_approvals(*context.desktop);
  return {};
}

// A menu that cannot be installed is logged as a warning and start-up goes on; the log needs the
// application state's database, so this step must follow build_state.
std::expected<void, std::string> install_menu(Context& context) {
  if (!context.hooks.install_menu) return {};
  if (auto installed = context.hooks.install_menu(); !installed) {
    store::log(*context.app->db, "warn", "background",
               fmt::format("Could not install the app menu: {}", installed.error()));
  }
  return {};
}

// The hidden flag wins: with it the main window is not shown here, even when there is no
// set_accessory hook to call.
std::expected<void, std::string> show_or_hide(Context& context) {
  if (has_hidden_flag(context.args)) {
    if (context.hooks.set_accessory) context.hooks.set_accessory();
  } else if (context.hooks.show_main) {
    context.hooks.show_main();
  }
  return {};
}

std::expected<void, std::string> auto_resume(Context& context) {
  auto settings = platform::background::Settings::load(
      [&](std::string_view key) { return store::setting(*context.app->db, key); });
  if (!settings.auto_resume) return {};
  // Raised before the job is started, and taken back below when there is no job to start. Without
  // a runtime no resumer is registered by these steps, so that path is taken even with the setting
  // on.
  platform::background::AUTO_PENDING = true;
  auto* jobs = context.registry.try_get<platform::background::Jobs>();
  auto* resumer = context.registry.try_get<platform::background::Resumer>();
  if (!jobs || !resumer) {
    platform::background::AUTO_PENDING = false;
    return {};
  }
  // The job shares ownership of the application state but holds the resumer as a bare pointer into
  // the registry, so the registry must outlive the job. The exit steps ask the jobs to stop before
  // then.
  jobs->start([app = context.app, resumer](std::stop_token stop) {
    platform::background::auto_resume_on_launch(*app, *resumer, stop);
  });
  return {};
}

// Registers the phone service's state and, when it is switched on, starts
// it in the background; start-up does not wait for it.
std::expected<void, std::string> remote_service(Context& context) {
  if (!context.runtime) {
    context.registry.manage(std::make_shared<remote::State>());
    return {};
  }
  remote::init({.registry = &context.registry, .runtime = context.runtime});
  return {};
}

} // namespace

// The order carries the dependencies: the database opens before the clean-up steps that write to
// it, these finish before the state commands work with is registered, and the job holder and
// resumer are registered before the resume step looks for them. A new step must fit between what
// it reads and what reads it.
const std::vector<Step>& steps() {
  static const std::vector<Step> list = {
      {"sweep temporary folder", sweep_step},
      {"open main database", open_database},
      {"mark cut-off runs interrupted", interrupt_runs},
      {"mark vanished work threads removed", sweep_threads},
      {"stop cut-off evaluations and arenas", stop_evaluations},
      {"register managed states", register_states},
      {"build application state", build_state},
      {"reprice usage", reprice_usage},
      {"install crash hook", install_crash_hook},
      {"build tray", build_tray},
      {"start approvals watcher", start_watcher},
      {"install application menu", install_menu},
      {"show main window", show_or_hide},
      {"resume cut-off runs", auto_resume},
      {"remote service", remote_service},
  };
  return list;
}

// Stops at the first failing step and returns its error; later steps do not run and earlier ones
// are not undone.
std::expected<void, std::string> run(Context& context) {
  for (const auto& step : steps()) {
    if (auto done = step.run(context); !done) return done;
  }
  return {};
}

// Removes this user's old leftovers from the temporary folder. An entry must pass every test below
// to go; one that cannot be examined stays, and a folder that cannot be opened makes the sweep do
// nothing.
void sweep_temp(const fs::path& dir, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  const uid_t me = ::geteuid();
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!swept_name(name)) continue;
    struct stat st {};
    // lstat judges a link by its own owner and age, not by those of its target.
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    if (st.st_uid != me) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A time in the future, as after the clock was set back, says nothing about age, so the entry
    // stays.
    if (modified > now) continue;
    if (std::chrono::duration_cast<std::chrono::seconds>(now - modified) < kStaleAge) continue;
    // A lock means the entry is still in use, so it stays however old it is. Only folders and
    // regular files are asked; links and other kinds skip the test.
    if ((S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) && bounded::locked(entry.path())) continue;
    // A link is removed as a link; read-only folders of ours go too.
    proc::temp::remove_tree(entry.path());
  }
}

// Each closure looks the application state up when called, so the readers can be made before
// start-up registers it and give empty answers until then. They hold the registry by reference, so
// it must outlive them.
platform::Work work_readers(state::StateRegistry& registry) {
  auto app = [&registry] { return registry.try_get<state::AppState>(); };
  platform::Work work;
  work.live_runs = [app] {
    auto* a = app();
    return a && a->agents ? a->agents->list() : std::vector<types::AgentSessionSummary>{};
  };
  work.other_busy = [&registry] { return other_busy(registry); };
  // The one queue of agent approvals and flow decisions, worded as it words them.
  work.approvals = [app] {
    std::vector<platform::Approval> items;
    auto* a = app();
    if (!a) return items;
    for (auto& item : approvals::list(*a))
      items.push_back({.id = std::move(item.id),
                       .source = std::move(item.source),
                       .summary = std::move(item.summary),
                       .session_id = std::move(item.session_id)});
    return items;
  };
  // Gives a run's state from the live registry if it is there, else from its stored row; a run
  // found in neither gives nothing.
  work.final_state = [app](std::string_view id) -> std::optional<std::string> {
    auto* a = app();
    if (!a) return std::nullopt;
    // A missing registry is turned into an empty error, so it takes the same path to the database
    // as an unknown id.
    if (auto live = a->agents ? a->agents->get(id) : std::unexpected(std::string()))
      return (*live)->summary().state;
    // The handle keeps the database locked until the function returns, which covers the whole
    // load.
    auto db = a->db->lock();
    auto stored = runs::load_run(db.conn(), id);
    if (!stored) return std::nullopt;
    return stored->summary.state;
  };
  work.get_setting = [app](std::string_view key) -> std::optional<types::Json> {
    auto* a = app();
    return a && a->db ? store::setting(*a->db, key) : std::nullopt;
  };
  work.set_setting = [app](std::string_view key, const types::Json& value) {
    // Before the state exists the value is dropped, and a failed write is ignored too: the caller
    // learns of neither.
    if (auto* a = app(); a && a->db) (void)store::set_setting_value(*a->db, key, value);
  };
  work.log = [app](std::string_view level, std::string_view source, std::string_view text) {
    if (auto* a = app(); a && a->db) store::log(*a->db, level, source, text);
  };
  return work;
}

// Adds up work other than agent runs, which live_runs lists. The active flow counts as one at
// most: a running flow, two evaluations and one arena give 4.
std::size_t other_busy(state::StateRegistry& registry) {
  std::size_t busy = 0;
  if (auto* a = registry.try_get<state::AppState>(); a && a->active_flow) {
    // The flow's `run` is read under its own mutex, since other threads may set or clear it.
    std::lock_guard lock(a->active_flow->mutex);
    busy += a->active_flow->run ? 1 : 0;
  }
  if (auto* evals = registry.try_get<evals::runner::State>()) busy += evals->busy->count();
  if (auto* arenas = registry.try_get<arena_agents::runner::State>()) busy += arenas->busy->count();
  return busy;
}

void install_listing_reader(usage::Spawner spawn) {
  usage::set_listing_reader(providers::read_listing, std::move(spawn));
}

// The job holder is registered in any case, the resumer only with a runtime, because its closure
// dereferences it. That closure keeps the registry by reference and the runtime as a bare pointer,
// so both must outlive any resume.
void register_background_services(state::StateRegistry& registry, rt::Runtime* runtime) {
  registry.manage(std::make_shared<platform::background::Jobs>());
  if (!runtime) return;
  registry.manage(std::make_shared<platform::background::Resumer>(
      platform::background::Resumer{.resume = [&registry, runtime](std::string_view id) {
        return agent::resume_run(registry, *runtime, id);
      }}));
}

fs::path temp_dir() {
  return proc::temp::folder();
}

// Matches the whole argument at any position; "--hidden=1" does not count.
bool has_hidden_flag(const std::vector<std::string>& args) {
  for (const auto& arg : args)
    if (arg == "--hidden") return true;
  return false;
}

// Only a stored boolean true switches on: a missing value, null, the number 1 and the text "true"
// all read as off.
bool switch_on(const std::optional<types::Json>& stored) {
  return stored && stored->is_boolean() && stored->get<bool>();
}

} // namespace shell::startup
