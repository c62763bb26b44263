// The run driver: refusals, the tool-server and library notes, the files the
// program gets, the arguments and environment, the context event and the
// launch notes; then the program run. What differs between programs is read
// from their descriptors.
#include "agent/cli/cli.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "agent/cli/args.h"
#include "agent/cli/catalogue.h"
#include "agent/cli/git.h"
#include "agent/cli/harnesses.h"
#include "agent/cli/preflight.h"
#include "agent/cli/program.h"
#include "agent/harness.h"
#include "mcp/config.h"
#include "store/clock.h"
#include "text/text.h"

namespace agent::cli {
namespace {

namespace fs = std::filesystem;
using Event = types::AgentEvent;

void note(Session& session, std::string text) {
  session.emit(Event::Note{.text = std::move(text)});
}

// An entry that exists without following a final link (a dangling link counts).
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Configuration of its own that the program would load from the project.
Refusal project_config(const Descriptor& harness, const fs::path& root) {
  // Looks in the project root and, when config_at_top is set, also in the top folder of the git
  // work tree, unless both are the same path once normalized. With the root /work/app in a
  // repository at /work, both folders are searched. The first match, in config_names order, is the
  // one named in the refusal.
  std::vector<fs::path> folders{root};
  if (harness.config_at_top)
    if (auto top = git_toplevel(root); top && top->lexically_normal() != root.lexically_normal())
      folders.push_back(*top);
  for (const auto config_name : harness.config_names)
    for (const auto& folder : folders)
      if (entry_exists(folder / config_name))
        return fmt::format("This project has a {} file or folder, which {} would load: {}. Those "
                           "could allow more than the access level you chose. Remove or rename "
                           "{}, or use another harness.",
                           config_name, harness_name(harness.harness), harness.loads, config_name);
  return std::nullopt;
}

// Runs the checks that can stop a launch and returns the first reason found, or nothing when the
// run may go on. The harness's own refusal comes first, then the dash rules, then project
// configuration, and the descriptor's preflight last, so its answer is final.
Refusal refusal(const Descriptor& harness, const types::AgentConfig& config, const fs::path& root) {
  const std::string_view name = harness_name(harness.harness);
  if (harness.own_refusal)
    if (auto refused = harness.own_refusal(config, root)) return refused;
  // The text is trimmed before the test, so an objective of "  --all files" is refused just like
  // one with no leading spaces.
  if (harness.dash_objective && text::trim(config.objective).starts_with('-'))
    return fmt::format("{} would read an objective that starts with a dash as one of its flags. "
                       "Start the objective with a word instead.",
                       name);
  if (harness.dash_model && text::trim(config.model).starts_with('-'))
    return fmt::format("{} cannot use a model name that starts with a dash.", name);
  if (auto refused = project_config(harness, root)) return refused;
  if (harness.preflight) return harness.preflight(config, root);
  return std::nullopt;
}

// The user's trusted tool servers, passed to a program that takes them.
void tool_servers(Preparation& run, const Descriptor& harness) {
  // Fills run.passed, which library_search reads afterwards. The early returns leave it empty and,
  // unless MCP is switched off in the config, say why in a note.
  const types::AgentConfig& config = run.program.config;
  if (!config.mcp) return;
  if (!harness.servers_note)
    return note(run.session,
                fmt::format("MCP tools are not passed to {}.", harness_name(harness.harness)));
  if (config.access == types::Access::ReadOnly)
    return note(run.session, "MCP tools are not offered in Read only sessions.");
  // A server must be both enabled and trusted to be passed on; the others are dropped without a
  // note of their own. The note below is built from what is left, even if that is an empty list.
  for (auto& server : mcp::config::load())
    if (server.enabled && server.trusted) run.passed.push_back(std::move(server));
  note(run.session, harness.servers_note(run.passed));
}

// Why library search is off for this run, or nothing.
Refusal library_skip(const Descriptor& harness, const types::AgentConfig& config,
                     const library::mcp_server::Launch* launch) {
  // This test has to stay first, because the checks below read through the launch pointer. Each
  // later check returns at once, so the user sees one reason even when several apply.
  if (!launch) return "Library search skipped: could not find this app's own program to start it.";
  if (harness.library_skip)
    if (auto skipped = harness.library_skip(config)) return skipped;
  if (text::trim(launch->ollama).empty())
    return "Library search skipped: the Ollama endpoint is not set, so documents cannot be "
           "searched.";
  if (auto bad = library::mcp_server::Launch::check(launch->collections); !bad)
    return fmt::format("Library search skipped: {}", bad.error());
  if (auto missing = library_preflight(launch->library_folder, launch->collections))
    return fmt::format("Library search skipped: {}", *missing);
  return std::nullopt;
}

// Sets run.library only after every check has passed. On each early return it stays empty, and
// run() then adds no library arguments.
void library_search(Preparation& run, const Descriptor& harness) {
  if (!run.program.config.library) return;
  const std::string_view name = harness_name(harness.harness);
  if (!harness.library)
    return note(run.session, fmt::format("Library search is not available for {}.", name));
  // Two pointers are followed here: the session may hold no launch value, and the held value may
  // itself be null. Both cases give a null launch, which library_skip turns into a message.
  const auto* held = run.session.library_launch.get();
  const library::mcp_server::Launch* launch = held ? held->get() : nullptr;
  if (auto skipped = library_skip(harness, run.program.config, launch))
    return note(run.session, std::move(*skipped));
  note(run.session, fmt::format("Library search on: {} can search your documents (read-only, "
                                "embeddings through Ollama).",
                                name));
  run.library = *launch;
  // Names are compared in sanitized form, so a server whose name merely sanitizes to
  // corvanthis_library also counts as a clash. One note is enough, hence the return at the first
  // match.
  for (const auto& server : run.passed)
    if (mcp::config::sanitize(server.name) == "corvanthis_library")
      return note(run.session, "Your MCP server named corvanthis_library was replaced by "
                               "Corvanthis's Library search for this run.");
}

void launch_notes(Session& session, const Descriptor& harness, const types::AgentConfig& config,
                  const std::string& endpoint) {
  const std::string_view name = harness_name(harness.harness);
  // Both conditions are needed. A harness that can route locally but has no model named in the
  // config falls back to the signed-in account text, which warns that project content may leave
  // the computer.
  const bool routed = harness.routes_locally && names_model(config);
  const std::string route =
      routed ? fmt::format("Routed to local model {} via {}", config.model, endpoint)
             : fmt::format("Using your signed-in {} account. ☁ Project content may be sent to {} "
                           "and use your plan's usage.",
                           name, harness.provider);
  note(session, fmt::format("Launching {} · {}{}", name, route,
                            harness.setup_note ? harness.setup_note(config) : ""));
  note(session, "Changes made by this harness are not checkpointed; use git to undo them.");
  if (config.access == types::Access::Ask)
    note(session, fmt::format("{} cannot ask for approval while it runs, so this run goes ahead "
                              "as Auto, without asking.",
                              name));
  if (harness.own_web_tools)
    note(session, fmt::format("{}'s own web tools can't be turned off from here: this run may "
                              "read web pages. Pages are untrusted data.",
                              name));
  if (config.web)
    note(session, fmt::format("🌐 WEB ACCESS on: {} may read web pages. Each page it fetches "
                              "appears as a step below; page text is untrusted.",
                              name));
}

} // namespace

// Works in a fixed order: refusals, program lookup, servers and library, the harness's own
// preparation, arguments and environment, the context event, the launch notes, then the program. A
// failure in the first steps ends the run before anything is started.
void run(Session& session, const std::string& endpoint) {
  types::AgentConfig config = session.config();
  config.project_path = text::valid_utf8(session.root());
  const Descriptor& harness = descriptor(config.harness);
  const std::string_view name = harness_name(harness.harness);
  // Emits the error and then the final "failed" status. Callers return straight after it, so
  // run_program is not reached and cannot add a second final status.
  const auto fail = [&](std::string message) {
    session.emit(Event::Error{.message = std::move(message)});
    session.emit(Event::Status{.state = "failed"});
  };

  // Checked before the program is looked up, so a refused run gets its real reason even when the
  // program is not installed.
  if (auto refused = refusal(harness, config, session.root())) return fail(std::move(*refused));
  auto program_path = find_cli(config.harness);
  if (!program_path)
    return fail(fmt::format("{} was not found on this computer. Install its command-line tool, "
                            "run it once in a terminal to sign in, then launch again.",
                            name));

  Preparation run{.session = session,
                  .program = {.path = *program_path, .config = config, .endpoint = endpoint}};
  tool_servers(run, harness);
  library_search(run, harness);
  // Has to come after the servers and library are settled and before the arguments are built:
  // prepare is handed the whole run, and the lines below read run.mcp, run.extra and
  // program.config from it.
  if (harness.prepare)
    if (auto refused = harness.prepare(run)) return fail(std::move(*refused));

  // From here on the config is read through program, not through the local copy made at the top,
  // so that the arguments, the context event and the notes all describe the same settings.
  Program& program = run.program;
  program.args = harness_args(program.config, run.mcp);
  if (run.library && harness.library_args) harness.library_args(program.args, *run.library);
  program.env = harness_env(program.config, endpoint);
  program.env.insert(program.env.end(), run.extra.begin(), run.extra.end());

  const auto* window = session.context_window.get();
  session.emit(context::cli(name, program.config.objective, program.args, program.env,
                            window ? std::optional(*window) : std::nullopt));
  launch_notes(session, harness, program.config, endpoint);
  // Moving program must be the last step, since the context event and the launch notes above still
  // read its arguments, environment and config.
  run_program(session, std::move(program));
}

} // namespace agent::cli
