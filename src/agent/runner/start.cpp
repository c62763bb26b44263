// Starting a run: validation, what the run needs resolved before anything is
// created, the session with its recorder, switcher and persister, and the
// session task that carries the run to its end.
#include <fmt/format.h>

#include <variant>

#include "agent/cli/cli.h"
#include "agent/cli/preflight.h"
#include "agent/harness.h"
#include "agent/paths.h"
#include "agent/registry.h"
#include "agent/runner/runner.h"
#include "agent/text.h"
#include "core/rt.h"
#include "core/state.h"
#include "images/target.h"
#include "lab/results.h"
#include "library/agent.h"
#include "library/mcp_server.h"
#include "llm/route/resolve.h"
#include "mcp/config.h"
#include "ollama/endpoint.h"
#include "preview/shot/shot.h"
#include "preview/state.h"
#include "runs/store.h"
#include "ship/core.h"
#include "skills/skills.h"
#include "store/clock.h"
#include "store/db.h"
#include "store/settings.h"
#include "text/text.h"
#include "threads/thread.h"
#include "usage/record.h"
#include "ziruvevir/entry.h"
#include "ziruvevir/inventory.h"

namespace agent {

namespace {

using types::Harness;

// Text of nothing but whitespace counts as blank, so a model, image model or objective of spaces
// is treated like an empty one.
bool blank(std::string_view text) {
  return text::trim(text).empty();
}

// How an external harness starts the library tool server; nothing when the
// program's own path is unknown.
std::shared_ptr<const library::mcp_server::Launch>
launch_description(state::AppState& app, const std::vector<std::string>& collections) {
  // With the error_code overload a failed read does not throw; it gives a null description, and
  // create_session then leaves library_launch unset.
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return nullptr;
  // An endpoint error is not fatal here: the description carries an empty address instead.
  auto endpoint = ollama::endpoint(app);
  return std::make_shared<const library::mcp_server::Launch>(
      library::mcp_server::Launch{.program = std::move(program),
                                  .library_folder = app.data_dir / "library",
                                  .ollama = endpoint ? std::move(*endpoint) : std::string(),
                                  .collections = collections});
}

// The outcome row of a run that ended.
void log_outcome(state::AppState& app, Session& session) {
  if (session.closing()) return; // cut off by the exit; the next start marks it
  const auto summary = session.summary();
  // Only the state "failed" is logged as an error; a stopped run is logged as info like a finished
  // one.
  store::log(*app.db, summary.state == "failed" ? "error" : "info", "agent",
             fmt::format("Agent {} after {}, {} ({})", summary.state,
                         text::count_text(summary.steps, "step"),
                         text::count_text(summary.tool_calls, "tool call"), summary.model));
}

// The model route: the back end of a built-in run, or the local model
// server's address that an external harness uses.
using Route = std::variant<llm::Backend, std::string>;

// The session task: from status "running" to the outcome row.
void session_task(state::StateRegistry& registry, rt::Runtime& runtime,
                  std::shared_ptr<Session> session, Route route) {
  auto& app = registry.get<state::AppState>();
  session->emit(types::AgentEvent::Status{.state = "running"});
  // The folder's preview server is leased while the run works, so it is not
  // evicted from under a page the run may be showing.
  std::optional<std::filesystem::path> folder;
  {
    // The database guard lives only for this block. Held any longer, it would keep the database
    // locked for the whole run.
    auto db = app.db->lock();
    if (auto root =
            threads::effective_root(db.conn(), session->id(), session->config().project_path))
      folder = std::move(*root);
  }
  // The lease needs both a preview registry and a known folder. Without either the run still goes
  // ahead, but no picture is taken at the end.
  std::optional<preview::Lease> lease;
  if (app.preview && folder) lease.emplace(app.preview->lease(*folder));
  // The alternative held by the route picks the path: an address means an external program, a back
  // end means the built-in step loop.
  if (const auto* endpoint = std::get_if<std::string>(&route))
    cli::run(*session, *endpoint);
  else {
    // Skills and the MCP configuration are read anew for each built-in run, and the extensions are
    // set before the loop starts so its first step can already use them.
    const auto found = skills::discover(skills::include_claude(app));
    session->ext.set(ext::build(*session, found, mcp::config::load()));
    runner::run(*session, runner::Env{.http = *app.http, .runtime = runtime},
                std::get<llm::Backend>(route));
    // The loop blocks until the run is over, so its tool calls are done by the time the extensions
    // are shut down.
    session->ext.get()->shutdown();
  }
  log_outcome(app, *session);
  // The picture of the page, taken on a task of its own before the lease goes.
  if (lease && !session->closing())
    runtime.spawn([&app, folder = *folder, id = session->id(), held = std::move(*lease)]() mutable {
      // The task owns copies of the folder and the id and has the lease moved into it, because
      // session_task may return before the picture is taken. Only `app` is borrowed, so it must
      // outlive the task.
      preview::auto_shot(app, folder, id); // `held` is released with the task
    });
  // Set last, so whoever sees it true can count on the outcome row having been attempted. It does
  // not wait for the picture, which may still be in the making.
  session->finished.store(true);
}

} // namespace

// Other runs are left without a switcher: a model the user picked is not swapped, and an external
// program has no back end here to replace.
void install_switcher(state::StateRegistry& registry, Session& session) {
  if (!session.config().auto_free || session.config().harness != Harness::Vessric) return;
  // The callback holds the registry by reference and not the session that owns it, so it creates
  // no ownership cycle. The registry must outlive the session.
  session.switcher.set([&registry](
                           const std::vector<std::string>& tried) -> std::optional<ModelSwitch> {
    auto& app = registry.get<state::AppState>();
    // The inventory is taken at each call, so the choice rests on the models known at that moment,
    // less those in `tried`.
    const auto inventory = ziruvevir::inventory(app);
    auto pick = ziruvevir::busy_fallback(ziruvevir::TaskKind::Agent, inventory, tried);
    if (!pick) return std::nullopt;
    // A pick that cannot be resolved ends the attempt; no second candidate is looked for within
    // the same call.
    auto backend = llm::resolve(app, pick->model);
    if (!backend) return std::nullopt;
    return ModelSwitch{.model = pick->model, .backend = std::move(*backend), .note = pick->reason};
  });
}

// The checks run in a fixed order and the first hit is returned. An external harness with Ask
// access and an empty objective, for example, gets the message about approval and not the one
// about the objective.
std::optional<std::string> validate(const types::AgentConfig& config) {
  const bool external = config.harness != Harness::Vessric;
  const std::string_view name = harness_name(config.harness);
  if (!external && blank(config.model)) return "Choose a model first.";
  if (external && config.access == types::Access::Ask)
    return fmt::format(
        "{} cannot ask for approval while it runs. Choose Read only or Auto-approve edits.", name);
  // Here a model is refused where other external harnesses may name one, so this comes before the
  // more general test below.
  if (config.harness == Harness::Gemini && !blank(config.model))
    return "Gemini CLI runs on your signed-in Google account only; it cannot be routed to a local "
           "model. Leave the model empty.";
  // The "::" separates a provider from its model, so an id such as "provider::model" is refused
  // while "model:tag" passes.
  if (external && config.model.find("::") != std::string::npos)
    return fmt::format(
        "{} can only be routed to a local Ollama model, not a cloud provider's model.", name);
  // web_reason answers with the reason why this harness and model cannot use the web; no answer
  // means the option may stay on.
  if (config.web)
    if (auto reason = web_reason(config.harness, config.model)) return std::string(*reason);
  if (blank(config.objective)) return "Describe what the agent should do.";
  return std::nullopt;
}

namespace {

// What a start resolves before anything is created.
struct Needs {
  // resolve_needs assigns this on both of its branches before it can succeed, so the
  // default-constructed back end is not seen by a run.
  Route route;
  // Set only for built-in runs whose image model is not blank.
  std::optional<ImageTarget> image;
  // At most one of the two library fields is set: the tool for a built-in run, the launch
  // description for an external one. Both are null when the configuration has no library.
  std::shared_ptr<library::agent::AgentTool> library_tool;
  std::shared_ptr<const library::mcp_server::Launch> library_launch;
};

// Returns at the first thing that cannot be resolved. It runs before the folder and the session
// exist, so an error here leaves nothing to undo.
std::expected<Needs, std::string> resolve_needs(state::AppState& app,
                                                const types::AgentConfig& config) {
  const bool builtin = config.harness == Harness::Vessric;
  Needs needs;
  if (builtin) {
    auto resolved = llm::resolve(app, config.model);
    if (!resolved) return std::unexpected(resolved.error());
    needs.route = std::move(*resolved);
  } else {
    // An external run needs the local endpoint even with its model left empty; failing to get one
    // ends the start.
    auto endpoint = ollama::endpoint(app);
    if (!endpoint) return std::unexpected(endpoint.error());
    needs.route = std::move(*endpoint);
  }
  if (builtin && config.image_model && !blank(*config.image_model)) {
    auto resolved = images::resolve_model_id(app, *config.image_model);
    if (!resolved) return std::unexpected(resolved.error());
    needs.image =
        ImageTarget{.target = std::move(resolved->first), .model = std::move(resolved->second)};
  }
  if (config.library && builtin) {
    // For a built-in run an unresolvable library is an error, unlike the external branch below,
    // where a null description lets the start go on.
    auto tool = library::agent::AgentTool::resolve(app, config.library->collections);
    if (!tool) return std::unexpected(tool.error());
    needs.library_tool = std::make_shared<library::agent::AgentTool>(std::move(*tool));
  } else if (config.library) {
    needs.library_launch = launch_description(app, config.library->collections);
  }
  return needs;
}

// Where the run works: the project, or a work thread of its own.
struct RunFolder {
  std::filesystem::path path;
  // Set only when the run has its own branch; log_start then names that branch.
  std::optional<threads::Thread> thread;
};

// Without own_branch this is just the project. Otherwise the thread is prepared, recorded and
// resolved to a canonical path, and a failure after the preparation discards what was prepared
// before the error is returned.
std::expected<RunFolder, std::string> run_folder(state::AppState& app,
                                                 const types::AgentConfig& config,
                                                 const std::filesystem::path& project,
                                                 const std::string& run_id,
                                                 const std::optional<Session::CarryOver>& carry) {
  if (!config.own_branch) return RunFolder{.path = project, .thread = std::nullopt};
  // A resumed run passes on the id of the run it continues, so that prepare can take that run into
  // account.
  const std::optional<std::string> continues =
      carry ? std::optional<std::string>(carry->from) : std::nullopt;
  auto prepared = threads::prepare(ship::core::Tools{}.git, *app.db, app.data_dir, run_id,
                                   config.project_path, config.objective, continues);
  if (!prepared) return std::unexpected(prepared.error());
  // Declared outside the block so that the result outlives the database guard: the guard is
  // released before discard is called with `app`.
  std::expected<void, std::string> inserted;
  {
    auto guard = app.db->lock();
    inserted = threads::insert(guard.conn(), prepared->thread);
  }
  if (!inserted) {
    threads::discard(app, prepared->thread, prepared->created);
    return std::unexpected(inserted.error());
  }
  // Session roots are canonical paths in both cases; the project path was resolved the same way by
  // the caller.
  auto root = paths::canonical_root(paths::text(prepared->thread.root()));
  if (!root) {
    threads::discard(app, prepared->thread, prepared->created);
    return std::unexpected(root.error());
  }
  return RunFolder{.path = *root, .thread = prepared->thread};
}

// The session, with what it was resolved to use, registered.
std::shared_ptr<Session> create_session(state::StateRegistry& registry, const std::string& run_id,
                                        types::AgentConfig config, const RunFolder& folder,
                                        Session::Sink sink, Needs& needs,
                                        std::optional<Session::CarryOver> carry) {
  auto& app = registry.get<state::AppState>();
  // Copied first, because the configuration is moved into the session just below and the model is
  // still needed for the context lookup.
  const std::string model = config.model;
  auto session =
      Session::create(run_id, std::move(config), paths::text(folder.path), std::move(sink));
  session->set_recorder(usage::recorder(registry));
  // Reads the configuration from the session, so it has to follow the creation.
  install_switcher(registry, *session);
  if (app.preview) session->preview.set(app.preview);
  if (needs.image) session->image_target.set(std::move(*needs.image));
  if (needs.library_tool) session->library_tool.set(std::move(needs.library_tool));
  if (needs.library_launch) session->library_launch.set(std::move(needs.library_launch));
  if (!blank(model)) { // external programs report it in their context event too
    const auto results = lab::load_results(app);
    // A context of 0 stands for not known, so the window is left unset instead of being set to 0.
    if (auto it = results.find(model); it != results.end() && it->second.context != 0)
      session->context_window.set(it->second.context);
  }
  // This writes the run's first row and its carried checkpoints. It comes before the session is
  // registered and its task starts, so events are saved to a run that the store has already been
  // given.
  session->set_persister(runs::persister(registry), std::move(carry));
  app.agents->insert(session);
  return session;
}

// Must be called while the route is still whole, since the spawned task takes it by move. The
// harness test keeps std::get away from an external run's route, where it would throw.
void log_start(state::AppState& app, const Session& session, const Route& route,
               const RunFolder& folder) {
  const auto& config = session.config();
  std::string note;
  if (config.harness != Harness::Vessric)
    note = fmt::format(" via {}", harness_name(config.harness));
  else if (const auto* cloud = std::get_if<llm::OpenAi>(&std::get<llm::Backend>(route)))
    note = fmt::format(" via cloud provider {}", cloud->target.name);
  // A blank model is shown as "signed-in account", and the objective is cut to 120 characters to
  // keep the row short.
  store::log(*app.db, "info", "agent",
             fmt::format("Agent started ({}{}) in {}{}: {}",
                         blank(config.model) ? std::string("signed-in account") : config.model,
                         note, paths::text(folder.path),
                         folder.thread ? fmt::format(" on branch {}", folder.thread->branch)
                                       : std::string(),
                         tools::truncate_chars(config.objective, 120)));
}

} // namespace

// Steps that only check or resolve come first, and run_folder, which may create a work thread,
// comes last of those that can fail. An error therefore means that no session was registered and
// no task started.
std::expected<std::string, std::string>
start_session_from(state::StateRegistry& registry, rt::Runtime& runtime, types::AgentConfig config,
                   Session::Sink sink, std::optional<Session::CarryOver> carry) {
  if (auto message = validate(config)) return std::unexpected(std::move(*message));
  auto& app = registry.get<state::AppState>();
  auto project = paths::canonical_root(config.project_path);
  if (!project) return std::unexpected(project.error());
  if (auto refused = cli::harness_preflight(config, *project))
    return std::unexpected(std::move(*refused));
  // Made this early because a work thread is prepared under the run's id.
  const std::string run_id = store::new_uuid();
  auto needs = resolve_needs(app, config);
  if (!needs) return std::unexpected(std::move(needs.error()));
  // Only reads `carry` and the configuration; both are moved into the session in the next step.
  auto folder = run_folder(app, config, *project, run_id, carry);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto session = create_session(registry, run_id, std::move(config), *folder, std::move(sink),
                                *needs, std::move(carry));
  log_start(app, *session, needs->route, *folder);
  // The task shares ownership of the session but borrows the registry and the runtime, which must
  // outlive it. The lambda is mutable so that the route can be moved on.
  runtime.spawn([&registry, &runtime, session, route = std::move(needs->route)]() mutable {
    session_task(registry, runtime, std::move(session), std::move(route));
  });
  // Returned as soon as the task is spawned, so the run may not have reached "running" yet.
  return run_id;
}

// Unlike session_task this takes no preview lease, loads no skills or MCP servers and takes no
// picture. Whatever else the run needs must be set on the session by the caller beforehand.
void spawn_session(state::StateRegistry& registry, rt::Runtime& runtime,
                   std::shared_ptr<Session> session, llm::Backend backend) {
  runtime.spawn([&registry, &runtime, session = std::move(session), backend = std::move(backend)] {
    auto& app = registry.get<state::AppState>();
    session->emit(types::AgentEvent::Status{.state = "running"});
    runner::run(*session, runner::Env{.http = *app.http, .runtime = runtime}, backend);
    log_outcome(app, *session);
    // As in session_task, set only after the outcome row.
    session->finished.store(true);
  });
}

} // namespace agent
