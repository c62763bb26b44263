// Claude Code: its arguments and the local model server's environment, the
// tool-server file it gets with the user's trusted servers and library
// search, its stream-json output, its usage and its sign-in status.
#include <fmt/format.h>

#include "agent/cli/harnesses.h"
#include "agent/cli/read.h"
#include "agent/text.h"
#include "proc/temp.h"
#include "text/text.h"

namespace agent::cli {

using tools::truncate_chars;
using types::Json;
using Event = types::AgentEvent;

// Builds what one Claude Code run is started with and turns the lines it prints into agent events.
// The order matters at the start: prepare writes the tool-server file and fills run.mcp, which has
// the type this argument builder takes. The descriptor from claude() hands these functions over
// together with a table that picks a StreamParser method by a line's type. Those methods append
// events in the order of the blocks they read, and leave model, final_text, turns and usage behind
// in the parser.
std::vector<std::string> claude_args(const types::AgentConfig& config,
                                     const std::optional<McpArgs>& mcp) {
  std::vector<std::string> args{"--print", "--verbose", "--output-format", "stream-json"};
  if (!config.claude_setup) {
    args.push_back("--restricted");
    // Safe mode is left out once the user's own servers are passed. With the setup off and only
    // the library in the file, user_servers is false and the flag is still added.
    if (!(mcp && mcp->user_servers)) args.push_back("--safe-mode");
  }
  if (mcp) args.insert(args.end(), {"--mcp-config", mcp->config_path});
  // A copy, because the web tools are added to it below while mcp stays const. It holds the names
  // to approve in advance; with one server "mcp__docs" and web on, the joined value is
  // "mcp__docs,WebFetch,WebSearch".
  std::vector<std::string> allowed = mcp ? mcp->allowed : std::vector<std::string>{};
  if (config.web) allowed.insert(allowed.end(), {"WebFetch", "WebSearch"});
  if (!allowed.empty()) {
    std::string joined;
    for (const auto& name : allowed)
      joined += (joined.empty() ? "" : ",") + name;
    args.insert(args.end(), {"--allowedTools", joined});
  }
  // This list says which built-in tools exist at all, while the allowed list above says which run
  // without asking. Web tools have to be in both. The names of server tools go only into the
  // allowed list.
  std::string tools = read_only(config) ? "Read,Glob,Grep" : "Read,Glob,Grep,Edit,Write";
  if (config.claude_setup) tools += ",Skill";
  if (config.web) tools += ",WebFetch,WebSearch";
  // Nobody can answer a prompt in a --print run, so the mode settles it beforehand: a read-only
  // run denies what was not approved, others accept file edits.
  args.insert(args.end(), {"--strict-mcp-config", "--tools", tools, "--permission-mode",
                           read_only(config) ? "dontAsk" : "acceptEdits"});
  if (names_model(config)) args.insert(args.end(), {"--model", config.model});
  // The "--" ends the options, so an objective that begins with a dash is still taken as text.
  // Options added later must go before it.
  args.insert(args.end(), {"--", config.objective});
  return args;
}

// Picks the one input field that tells a reader most about the call, such as the path for Read or
// the pattern for Grep. Tools without a case of their own show their whole input as compact JSON,
// cut to 200 characters.
std::string claude_summary(std::string_view name, const Json& input) {
  // Falls back to the whole input when the field is missing or is not a string, so a malformed
  // call still shows something.
  auto field_or_input = [&](const char* key) {
    if (const auto* s = read::str(input, key)) return *s;
    return compact(input);
  };
  if (name == "Read" || name == "Edit" || name == "Write" || name == "MultiEdit" ||
      name == "NotebookEdit")
    return field_or_input("file_path");
  if (name == "Glob" || name == "Grep") return field_or_input("pattern");
  if (name == "Bash") return "$ " + read::text(input, "command");
  return truncate_chars(compact(input), 200);
}

void StreamParser::claude_init(const Json& line, Events& events) {
  const std::string* name = read::str(line, "model");
  // A missing model is stored as an empty string, though the note below says "default". Code that
  // reads the field must test for empty and not for that word.
  model = name ? *name : std::string();
  std::string tools;
  if (const Json* list = read::member(line, "tools"); list && list->is_array())
    for (const auto& tool : *list)
      if (tool.is_string()) tools += (tools.empty() ? "" : ", ") + tool.get<std::string>();
  if (tools.empty()) tools = "none";
  std::string skills;
  // The skills part appears whenever the line has the array, so an empty one reads "0 skills" and
  // a missing one adds nothing.
  if (const Json* list = read::member(line, "skills"); list && list->is_array())
    skills = fmt::format(" · {} skills", list->size());
  events.push_back(Event::Note{.text = fmt::format("Session ready · model {} · tools {}{}",
                                                   name ? *name : "default", tools, skills)});
  if (const Json* servers = read::member(line, "mcp_servers"); servers && servers->is_array())
    for (const auto& server : *servers) {
      const std::string* server_name = read::str(server, "name");
      const std::string* status = read::nonempty(server, "status");
      events.push_back(
          Event::Note{.text = fmt::format("MCP server {}: {}", server_name ? *server_name : "?",
                                          status ? *status : "unknown")});
    }
}

void StreamParser::claude_assistant(const Json& line, Events& events) {
  const Json* content = read::member(read::object(line, "message"), "content");
  if (!content || !content->is_array()) return;
  for (const auto& block : *content) {
    const std::string* type = read::str(block, "type");
    if (!type) continue;
    if (*type == "text") {
      if (const auto* text = read::nonempty(block, "text")) {
        // Each text block replaces the one before, so after several messages the last text stands
        // as the answer until claude_result may replace it.
        final_text = *text;
        events.push_back(Event::AssistantText{.text = *text});
      }
    } else if (*type == "thinking") {
      if (const auto* text = read::nonempty(block, "thinking"))
        events.push_back(Event::Thinking{.text = *text});
    } else if (*type == "tool_use") {
      const std::string* name = read::str(block, "name");
      const std::string tool = name ? *name : "Tool";
      Json input = read::copy(block, "input");
      // The summary has to be made before the event is built, because the input is moved into
      // .args there and would be empty afterwards.
      std::string summary = claude_summary(tool, input);
      events.push_back(Event::ToolCall{.call_id = read::text(block, "id"),
                                       .name = tool,
                                       .args = std::move(input),
                                       .summary = std::move(summary)});
    }
  }
}

// Tool results come back on lines of type "user". Each tool_result block becomes one event, tied
// to its earlier call by tool_use_id.
void StreamParser::claude_user(const Json& line, Events& events) {
  const Json* content = read::member(read::object(line, "message"), "content");
  if (!content || !content->is_array()) return;
  for (const auto& block : *content) {
    if (read::text(block, "type") != "tool_result") continue;
    std::string output;
    if (const Json* body = read::member(block, "content")) {
      if (body->is_string()) {
        output = body->get<std::string>();
      } else if (body->is_array()) {
        // A flag rather than a test for empty output, so an empty first piece still counts: "" and
        // "b" give a newline and then "b". Pieces without a text string are passed over and add no
        // newline.
        bool first = true;
        for (const auto& piece : *body)
          if (const auto* text = read::str(piece, "text")) {
            output += (first ? "" : "\n") + *text;
            first = false;
          }
      }
    }
    const Json* is_error = read::member(block, "is_error");
    // Success is the default: only a boolean true in is_error marks a failure. A missing field or
    // one of another type counts as ok.
    const bool ok = !(is_error && is_error->is_boolean() && is_error->get<bool>());
    events.push_back(Event::ToolResult{.call_id = read::text(block, "tool_use_id"),
                                       .ok = ok,
                                       .summary = first_line(output),
                                       .output = truncate_chars(output, 4000)});
  }
}

void StreamParser::claude_result(const Json& line, Events& events) {
  if (auto n = read::count(line, "num_turns")) turns = read::turns(*n);
  const Json* is_error = read::member(line, "is_error");
  const std::string* subtype = read::str(line, "subtype");
  // Either sign is enough, so a subtype such as "error_x" is an error even when is_error is false
  // or absent. The result text then goes into the error message and not into final_text.
  if ((is_error && is_error->is_boolean() && is_error->get<bool>()) ||
      (subtype && subtype->starts_with("error"))) {
    const std::string* result = read::str(line, "result");
    const std::string message =
        result ? *result : fmt::format("Claude Code stopped: {}", subtype ? *subtype : "error");
    error(truncate_chars(message, 1500), events);
  } else if (const auto* result = read::nonempty(line, "result")) {
    final_text = *result;
  }
  const auto cost = read::number(line, "total_cost_usd");
  // A run on a local model shows no price, even if the line carries one. The usage entry below
  // drops the cost for the same reason but keeps the tokens.
  if (cost && !local)
    events.push_back(
        Event::Note{.text = fmt::format("Usage: ${:.4f} reported by Claude Code", *cost)});
  const Json& counts = read::object(line, "usage");
  // One entry per result line, as long as there is a cost or a usage object with something in it.
  // The three input counts are added up because cached tokens are reported apart: 10 new, 200 read
  // from cache and 30 written to it give 240.
  if (cost || (counts.is_object() && !counts.empty()))
    usage.push_back(UsageEntry{.cost = local ? std::nullopt : cost,
                               .input = read::tokens(counts, "input_tokens") +
                                        read::tokens(counts, "cache_read_input_tokens") +
                                        read::tokens(counts, "cache_creation_input_tokens"),
                               .output = read::tokens(counts, "output_tokens"),
                               .claude = true});
}

namespace {

// Without a named model nothing is changed and the program uses its own service and sign-in. With
// one, its requests are pointed at the local server.
EnvPairs environment(const types::AgentConfig& config, std::string_view endpoint) {
  if (!names_model(config)) return {};
  EnvPairs env{{"ANTHROPIC_BASE_URL", base_address(endpoint)},
               {"ANTHROPIC_AUTH_TOKEN", "ollama"},
               {"ANTHROPIC_API_KEY", ""}};
  // All six names get the same model. Claude Code may ask for another tier or start a subagent,
  // and a name the local server does not have would fail there.
  for (const char* name : {"ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL",
                           "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL",
                           "ANTHROPIC_SMALL_FAST_MODEL", "CLAUDE_CODE_SUBAGENT_MODEL"})
    env.emplace_back(name, config.model);
  env.emplace_back("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
  return env;
}

std::string servers_note(const std::vector<mcp::config::ServerConfig>& passed) {
  if (passed.empty())
    return "No MCP servers are both enabled and trusted. Claude Code cannot ask for approval, so "
           "untrusted servers are not passed.";
  std::string names;
  for (const auto& server : passed)
    names += (names.empty() ? "" : ", ") + server.name;
  return fmt::format("MCP servers passed to Claude Code (trusted only): {}", names);
}

// Both results are string literals, so the returned view stays valid for good. Text built at run
// time could not be returned this way.
std::string_view setup_note(const types::AgentConfig& config) {
  return config.claude_setup ? " · your Claude setup (skills, plugins, CLAUDE.md)" : "";
}

// An empty answer means the library may be used; a text is the reason it is left out.
Refusal library_skip(const types::AgentConfig& config) {
  if (config.claude_setup) return std::nullopt;
  return "Library search skipped: document search for Claude Code needs 'Use my Claude setup' on.";
}

// The tool-server file: servers by safe name, keys sorted.
std::string mcp_file(const std::vector<mcp::config::ServerConfig>& servers,
                     const std::optional<library::mcp_server::Launch>& library) {
  // The default nlohmann object is a sorted map, so the order in which servers are added does not
  // show in the file. Two names that sanitize to the same key share one entry, and the later
  // server replaces the earlier.
  nlohmann::json members = nlohmann::json::object();
  for (const auto& server : servers)
    members[mcp::config::sanitize(server.name)] = {
        {"args", server.args}, {"command", server.command}, {"env", server.env}};
  // Added after the user's servers, so this entry takes its key even if one of them has the same
  // name. The key must match the tool name that prepare allows.
  if (library)
    members["corvanthis_library"] = {{"args", library->args()},
                                     {"command", text::valid_utf8(library->program.string())},
                                     {"env", nlohmann::json::object()}};
  nlohmann::json file = {{"mcpServers", std::move(members)}};
  return types::dump(types::Json(file));
}

// Without the file the run goes on with neither tool servers nor the library.
Refusal prepare(Preparation& run) {
  // With nothing to list, no file is made and run.mcp is left as it was.
  if (run.passed.empty() && !run.library) return std::nullopt;
  // It holds the servers' secrets: private, and removed by the watcher should we crash.
  auto file =
      proc::temp::Entry::holding(proc::temp::kToolServers, mcp_file(run.passed, run.library));
  if (!file) {
    run.session.emit(Event::Note{
        .text = fmt::format("MCP tools skipped: Could not write the tool-server file: {}",
                            file.error())});
    // The library is cleared so that later steps do not treat it as available. The empty return
    // lets the run continue; a text would refuse it.
    run.library.reset();
    return std::nullopt;
  }
  // The path is read before the next line moves the file away. The entry then belongs to
  // run.program.temp, so the file stays as long as that list keeps it.
  McpArgs args{.config_path = file->path().string(), .user_servers = !run.passed.empty()};
  run.program.temp.push_back(std::move(*file));
  // These names must be formed with the same sanitize call as the keys in mcp_file, or the
  // approval would not match the server. Naming the server alone covers all its tools; for the
  // library just the one search tool is approved.
  for (const auto& server : run.passed)
    args.allowed.push_back("mcp__" + mcp::config::sanitize(server.name));
  if (run.library) args.allowed.push_back("mcp__corvanthis_library__library_search");
  run.mcp = std::move(args);
  return std::nullopt;
}

void usage_record(const UsageNames& names, usage::NewUsage& record) {
  record.provider = "Claude Code";
  record.model = "claude-code::" + names.reported;
  record.api_equivalent = !env_set("ANTHROPIC_API_KEY");
}

std::optional<SignIn> from_json(const Status& status) {
  const types::Json value = types::parse_or_discarded(status.text);
  // No answer is given unless the text is a JSON object with a boolean loggedIn, so output of some
  // other shape is not mistaken for "not signed in".
  if (!value.is_object()) return std::nullopt;
  auto logged = value.find("loggedIn");
  if (logged == value.end() || !logged->is_boolean()) return std::nullopt;
  SignIn answer{.harness = types::Harness::Claude, .signed_in = logged->get<bool>()};
  if (*answer.signed_in) {
    answer.detail = "Signed in";
    if (auto method = value.find("authMethod"); method != value.end() && method->is_string())
      answer.detail += fmt::format(" ({})", method->get<std::string>());
  } else {
    answer.detail = "Not signed in. Run `claude` in a terminal to sign in.";
  }
  return answer;
}

std::expected<SignIn, std::string> signin(const std::filesystem::path& program) {
  return status_signin(types::Harness::Claude, program, {"auth", "status"}, from_json);
}

} // namespace

namespace harnesses {

const Descriptor& claude() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static const Descriptor kClaude{
      .harness = types::Harness::Claude,
      .program = "claude",
      .fallbacks = {"~/.claude/local/claude"},
      .provider = "Anthropic",
      .setup_note = setup_note,
      .routes_locally = true,
      .servers_note = servers_note,
      .library = true,
      .library_skip = library_skip,
      .prepare = prepare,
      .args = claude_args,
      .env = environment,
      .shared_format = true,
      .lines = {{.type = "system",
                 .read =
                     [](StreamParser& parser, const Json& line, Events& events) {
                       // Other system lines share this type but are not the start of a session, so
                       // they are dropped here.
                       if (read::text(line, "subtype") == "init") parser.claude_init(line, events);
                     }},
                {.type = "assistant", .read = by_member<&StreamParser::claude_assistant>},
                {.type = "user", .read = by_member<&StreamParser::claude_user>},
                {.type = "result", .read = by_member<&StreamParser::claude_result>}},
      .usage = usage_record,
      .signin = signin};
  return kClaude;
}

} // namespace harnesses
} // namespace agent::cli
