// The run driver: refusals, the tool-server and library notes, the files the
// program gets, the arguments and environment, the context event and the
// launch notes; then the program run.
#include "agent/cli/cli.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "agent/cli/args.h"
#include "agent/cli/catalogue.h"
#include "agent/cli/git.h"
#include "agent/cli/preflight.h"
#include "agent/cli/program.h"
#include "agent/harness.h"
#include "mcp/config.h"
#include "proc/watcher.h"
#include "store/clock.h"
#include "text/text.h"

namespace agent::cli {
namespace {

namespace fs = std::filesystem;
using types::Harness;
using Event = types::AgentEvent;

struct Traits {
  bool dash_objective = false; // an objective starting with "-" is refused
  bool dash_model = false;     // a model starting with "-" is refused
  std::vector<std::string_view> config_names;
  std::string_view loads;
  std::string_view provider;
};

Traits traits(Harness harness) {
  switch (harness) {
  case Harness::Claude:
    return {.provider = "Anthropic"};
  case Harness::Codex:
    return {.provider = "OpenAI"};
  case Harness::Gemini:
    return {.provider = "Google"};
  case Harness::Cursor:
    return {true, true, {".cursor"}, "its own permissions, hooks, MCP servers and rules", "Cursor"};
  case Harness::OpenCode:
    return {true,
            true,
            {"opencode.json", "opencode.jsonc", ".opencode"},
            "its own permissions, plugins and MCP servers",
            "the model provider you set up in OpenCode"};
  case Harness::Grok:
    return {false, true, {".grok"}, "its own settings, hooks and MCP servers", "xAI"};
  case Harness::Antigravity:
    return {true, true, {".agents"}, "its own hooks, MCP servers and plugins", "Google"};
  case Harness::Vessric:
    break;
  }
  return {};
}

// An entry that exists without following a final link (a dangling link counts).
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

std::optional<std::string> refusal(const types::AgentConfig& config, const fs::path& root) {
  const Harness harness = config.harness;
  const std::string_view name = harness_name(harness);
  const Traits t = traits(harness);
  const std::string_view objective = text::trim(config.objective);
  if (harness == Harness::Gemini) {
    std::error_code ec;
    if (fs::exists(root / ".gemini", ec))
      return "This project has its own .gemini settings, which Gemini would load and could run "
             "code from. Remove or rename .gemini, or use another harness.";
    if (objective.starts_with('/'))
      return "Gemini would read an objective that starts with / as one of its slash commands. "
             "Start the objective with a word instead.";
  }
  if (t.dash_objective && objective.starts_with('-'))
    return fmt::format("{} would read an objective that starts with a dash as one of its flags. "
                       "Start the objective with a word instead.",
                       name);
  if (t.dash_model && text::trim(config.model).starts_with('-'))
    return fmt::format("{} cannot use a model name that starts with a dash.", name);
  std::vector<fs::path> folders{root};
  if (harness == Harness::Antigravity)
    if (auto top = git_toplevel(root); top && top->lexically_normal() != root.lexically_normal())
      folders.push_back(*top);
  for (const auto config_name : t.config_names)
    for (const auto& folder : folders)
      if (entry_exists(folder / config_name))
        return fmt::format("This project has a {} file or folder, which {} would load: {}. Those "
                           "could allow more than the access level you chose. Remove or rename "
                           "{}, or use another harness.",
                           config_name, name, t.loads, config_name);
  if (harness == Harness::Antigravity)
    if (auto refused = antigravity_preflight(config.access, root, home_folder())) return refused;
  return std::nullopt;
}

std::string temp_name(std::string_view purpose) {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return (dir / fmt::format("corvanthis-{}-{}.json", purpose, store::new_uuid())).string();
}

// Claude Code's tool-server file: servers by safe name, keys sorted.
std::string mcp_file(const std::vector<mcp::config::ServerConfig>& servers,
                     const std::optional<library::mcp_server::Launch>& library) {
  nlohmann::json members = nlohmann::json::object();
  for (const auto& server : servers)
    members[mcp::config::sanitize(server.name)] = {
        {"args", server.args}, {"command", server.command}, {"env", server.env}};
  if (library)
    members["corvanthis_library"] = {{"args", library->args()},
                                     {"command", text::valid_utf8(library->program.string())},
                                     {"env", nlohmann::json::object()}};
  nlohmann::json file = {{"mcpServers", std::move(members)}};
  return types::dump(types::Json(file));
}

std::expected<void, std::string> write_plain(const std::string& path, std::string_view bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return std::unexpected(std::string(std::strerror(errno)));
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const int error = errno;
  if (std::fclose(file) != 0 || !written)
    return std::unexpected(std::string(std::strerror(written ? errno : error)));
  return {};
}

void note(Session& session, std::string text) {
  session.emit(Event::Note{.text = std::move(text)});
}

} // namespace

void run(Session& session, const std::string& endpoint) {
  const auto* held = session.library_launch.get();
  const library::mcp_server::Launch* launch = held ? held->get() : nullptr;
  types::AgentConfig config = session.config();
  config.project_path = text::valid_utf8(session.root());
  const fs::path root = session.root();
  const Harness harness = config.harness;
  const std::string_view name = harness_name(harness);
  const auto fail = [&](std::string message) {
    session.emit(Event::Error{.message = std::move(message)});
    session.emit(Event::Status{.state = "failed"});
  };

  if (auto refused = refusal(config, root)) return fail(std::move(*refused));
  auto program_path = find_cli(harness);
  if (!program_path)
    return fail(fmt::format("{} was not found on this computer. Install its command-line tool, "
                            "run it once in a terminal to sign in, then launch again.",
                            name));

  const bool claude = harness == Harness::Claude;
  std::vector<mcp::config::ServerConfig> passed;
  if (config.mcp) {
    if (!claude) {
      note(session, fmt::format("MCP tools are not passed to {}.", name));
    } else if (config.access == types::Access::ReadOnly) {
      note(session, "MCP tools are not offered in Read only sessions.");
    } else {
      for (auto& server : mcp::config::load())
        if (server.enabled && server.trusted) passed.push_back(std::move(server));
      std::string names;
      for (const auto& server : passed)
        names += (names.empty() ? "" : ", ") + server.name;
      note(session,
           passed.empty()
               ? "No MCP servers are both enabled and trusted. Claude Code cannot ask for "
                 "approval, so untrusted servers are not passed."
               : fmt::format("MCP servers passed to Claude Code (trusted only): {}", names));
    }
  }

  std::optional<library::mcp_server::Launch> library;
  if (config.library) {
    const auto ids = config.library->collections;
    if (!claude && harness != Harness::Codex) {
      note(session, fmt::format("Library search is not available for {}.", name));
    } else if (!launch) {
      note(session, "Library search skipped: could not find this app's own program to start it.");
    } else if (claude && !config.claude_setup) {
      note(session, "Library search skipped: document search for Claude Code needs 'Use my "
                    "Claude setup' on.");
    } else if (text::trim(launch->ollama).empty()) {
      note(session, "Library search skipped: the Ollama endpoint is not set, so documents cannot "
                    "be searched.");
    } else if (auto bad = library::mcp_server::Launch::check(launch->collections); !bad) {
      note(session, fmt::format("Library search skipped: {}", bad.error()));
    } else if (auto missing = library_preflight(launch->library_folder, launch->collections)) {
      note(session, fmt::format("Library search skipped: {}", *missing));
    } else {
      note(session, fmt::format("Library search on: {} can search your documents (read-only, "
                                "embeddings through Ollama).",
                                name));
      library = *launch;
      for (const auto& server : passed)
        if (mcp::config::sanitize(server.name) == "corvanthis_library") {
          note(session, "Your MCP server named corvanthis_library was replaced by Corvanthis's "
                        "Library search for this run.");
          break;
        }
    }
  }

  Program program{.path = *program_path, .config = config, .endpoint = endpoint};
  std::optional<McpArgs> mcp_args;
  if (claude && (!passed.empty() || library)) {
    const std::string path = temp_name("mcp");
    // It holds the servers' secrets: removed by the watcher should we crash.
    proc::watcher::add_file(path);
    if (auto written = mcp::config::write_private(path, mcp_file(passed, library)); !written) {
      proc::watcher::remove_file(path);
      note(session, fmt::format("MCP tools skipped: {}", written.error()));
      library.reset();
    } else {
      program.temp.add(path);
      McpArgs args{.config_path = path, .user_servers = !passed.empty()};
      for (const auto& server : passed)
        args.allowed.push_back("mcp__" + mcp::config::sanitize(server.name));
      if (library) args.allowed.push_back("mcp__corvanthis_library__library_search");
      mcp_args = std::move(args);
    }
  }

  EnvPairs extra;
  if (harness == Harness::Gemini) {
    const std::string path = temp_name("gemini");
    if (auto written = write_plain(path, gemini_settings(config.web)); !written) {
      std::error_code ec;
      fs::remove(path, ec);
      return fail(
          fmt::format("Could not write Gemini's isolation settings, so it was not started: {}",
                      written.error()));
    }
    program.temp.add(path);
    extra.emplace_back("GEMINI_CLI_SYSTEM_SETTINGS_PATH", path);
  }

  program.args = harness_args(config, mcp_args);
  if (harness == Harness::Codex && library) {
    const auto at = program.args.size() < 2 ? program.args.begin() : program.args.end() - 2;
    const auto library_args = codex_library_args(*library);
    program.args.insert(at, library_args.begin(), library_args.end());
  }
  program.env = harness_env(config, endpoint);
  program.env.insert(program.env.end(), extra.begin(), extra.end());

  const auto* window = session.context_window.get();
  session.emit(context::cli(name, config.objective, program.args, program.env,
                            window ? std::optional(*window) : std::nullopt));
  const bool routed = (claude || harness == Harness::Codex) && names_model(config);
  const std::string route =
      routed ? fmt::format("Routed to local model {} via {}", config.model, endpoint)
             : fmt::format("Using your signed-in {} account. ☁ Project content may be sent to {} "
                           "and use your plan's usage.",
                           name, traits(harness).provider);
  note(session, fmt::format("Launching {} · {}{}", name, route,
                            claude && config.claude_setup
                                ? " · your Claude setup (skills, plugins, CLAUDE.md)"
                                : ""));
  note(session, "Changes made by this harness are not checkpointed; use git to undo them.");
  if (config.access == types::Access::Ask)
    note(session, fmt::format("{} cannot ask for approval while it runs, so this run goes ahead "
                              "as Auto, without asking.",
                              name));
  if (harness == Harness::Cursor || harness == Harness::Antigravity)
    note(session, fmt::format("{}'s own web tools can't be turned off from here: this run may "
                              "read web pages. Pages are untrusted data.",
                              name));
  if (config.web)
    note(session, fmt::format("🌐 WEB ACCESS on: {} may read web pages. Each page it fetches "
                              "appears as a step below; page text is untrusted.",
                              name));

  run_program(session, std::move(program));
}

} // namespace agent::cli
