// Codex: its arguments with the library server's settings and the local
// model server's address, its JSON events, its usage and its sign-in status.
#include <fmt/format.h>

#include "agent/cli/harnesses.h"
#include "agent/cli/read.h"
#include "agent/text.h"
#include "text/text.h"

namespace agent::cli {

using tools::truncate_chars;
using types::Json;
using Event = types::AgentEvent;

// Builds the command line for a Codex run and turns its JSON lines into agent events. The table in
// codex() sends the two turn types to turn and every type that starts with "item." to codex_item,
// which works out the item's kind and stage and passes it on. Commands can span several lines and
// use parser.seen to be announced once; other kinds except errors wait for completion, and tools
// then give call and result together. library_args relies on this builder ending with "--" and the
// objective.
std::vector<std::string> codex_args(const types::AgentConfig& config) {
  std::vector<std::string> args{"exec",
                                "--json",
                                "--color",
                                "never",
                                "--sandbox",
                                read_only(config) ? "read-only" : "workspace-write",
                                "--ignore-user-config",
                                "--ignore-rules",
                                "--skip-git-repo-check",
                                "--ephemeral",
                                "-C",
                                trimmed(config.project_path),
                                "-c"};
  const bool model = names_model(config);
  // This is the value for the "-c" that ends the list above, so nothing may be added in between.
  // Search is live only with web on and no local model; web on together with a named model still
  // gives "disabled".
  args.push_back(config.web && !model ? R"(web_search="live")" : R"(web_search="disabled")");
  if (model) args.insert(args.end(), {"--oss", "--local-provider", "ollama", "-m", config.model});
  // The objective follows "--" so that a leading dash is not read as an option. library_args
  // counts on these being the last two entries.
  args.insert(args.end(), {"--", config.objective});
  return args;
}

// Passes the library server as single settings on the command line, each with its own "-c", since
// codex_args tells Codex to ignore the user's config file. Strings go through json_string, so
// quotes and backslashes in a path stay inside their value. Only the search tool is enabled, and
// it is approved in advance because a run cannot stop to ask.
std::vector<std::string> codex_library_args(const library::mcp_server::Launch& launch) {
  const std::string prefix = "mcp_servers.corvanthis_library.";
  std::string args = "[";
  // The text already holds "[", so a size above 1 means an argument has been written and a comma
  // is due. Arguments a and b give ["a", "b"], and none gives [].
  for (const auto& arg : launch.args())
    args += (args.size() > 1 ? ", " : "") + json_string(arg);
  args += "]";
  return {"-c", prefix + "command=" + json_string(text::valid_utf8(launch.program.string())),
          "-c", prefix + "args=" + args,
          "-c", prefix + R"(enabled_tools=["library_search"])",
          "-c", prefix + R"(default_tools_approval_mode="approve")",
          "-c", prefix + "startup_timeout_sec=20"};
}

namespace {

// What every kind of item shares.
struct Item {
  // Copied into both the call and the result event, which is how the two are paired.
  std::string id;
  bool completed = false; // "item.completed"
  bool failed = false;    // its status is "failed"
};

// Gives no value when the code is missing, is not a whole number or does not fit in 64 signed
// bits. Callers must keep "unknown" apart from 0, which means success.
std::optional<std::int64_t> exit_code(const Json& item) {
  const Json* exit = read::member(item, "exit_code");
  if (!exit || !exit->is_number_integer()) return std::nullopt;
  // The library counts unsigned numbers as integers too, so the signed ones are dealt with first
  // and need no range check.
  if (!exit->is_number_unsigned()) return exit->get<std::int64_t>();
  // A value such as 9223372036854775808 is one above the signed limit and would turn negative if
  // converted, so it ends up as unknown.
  if (exit->get<std::uint64_t>() <= INT64_MAX) return exit->get<std::int64_t>();
  return std::nullopt;
}

// A command is announced once, when it is first seen; its result when it completes.
void command_execution(StreamParser& parser, const Json& item, const Item& at, Events& events) {
  const std::string command = read::text(item, "command");
  // insert reports true only for an id not seen before, so later lines for the same command add no
  // second call. If the completed line is the first one seen, it yields both the call and the
  // result.
  if (parser.seen.insert(at.id).second)
    events.push_back(Event::ToolCall{.call_id = at.id,
                                     .name = "shell",
                                     .args = Json{{"command", command}},
                                     .summary = "$ " + command});
  // Earlier stages stop here, since their output and exit code may not be final.
  if (!at.completed) return;
  const std::string output = read::text(item, "aggregated_output");
  const std::optional<std::int64_t> code = exit_code(item);
  // Comparing an empty optional with 0 gives false, so a command without an exit code is not
  // reported as ok. A "failed" status also overrules a code of 0.
  const bool ok = code == 0 && !at.failed;
  // Blank output would make an empty summary, so the exit code takes its place: output of just a
  // newline with code 2 reads "exit 2", and with no code "exit ?".
  const std::string summary =
      !text::trim(output).empty()
          ? first_line(output)
          : fmt::format("exit {}", code ? std::to_string(*code) : std::string("?"));
  events.push_back(Event::ToolResult{
      .call_id = at.id, .ok = ok, .summary = summary, .output = truncate_chars(output, 4000)});
}

// Runs only for completed items, so the call and its result are sent together. The changes become
// one line such as "add a.txt, update b.txt", with "change" and "?" standing in for a missing kind
// or path.
void file_change(const Json& item, const Item& at, Events& events) {
  std::string changes;
  if (const Json* list = read::member(item, "changes"); list && list->is_array())
    for (const auto& change : *list) {
      const auto* change_kind = read::str(change, "kind");
      const auto* path = read::str(change, "path");
      changes += fmt::format("{}{} {}", changes.empty() ? "" : ", ",
                             change_kind ? *change_kind : "change", path ? *path : "?");
    }
  // The same line is cut to 200 characters for the call and 120 for the result, while the result's
  // output keeps all of it.
  events.push_back(Event::ToolCall{.call_id = at.id,
                                   .name = "file_change",
                                   .args = read::copy(item, "changes"),
                                   .summary = truncate_chars(changes, 200)});
  events.push_back(Event::ToolResult{.call_id = at.id,
                                     .ok = !at.failed,
                                     .summary = truncate_chars(changes, 120),
                                     .output = changes});
}

// The tool is shown as server and tool joined by a dot, for example "docs.find"; with both missing
// it reads "mcp.tool".
void mcp_tool_call(const Json& item, const Item& at, Events& events) {
  const auto* server = read::str(item, "server");
  const auto* tool = read::str(item, "tool");
  Json arguments = read::copy(item, "arguments");
  // Made before the arguments are moved into the event, after which they could no longer be read.
  std::string summary = truncate_chars(compact(arguments), 200);
  events.push_back(
      Event::ToolCall{.call_id = at.id,
                      .name = fmt::format("{}.{}", server ? *server : "mcp", tool ? *tool : "tool"),
                      .args = std::move(arguments),
                      .summary = std::move(summary)});
  const std::string result = compact(read::copy(item, "result"));
  events.push_back(Event::ToolResult{.call_id = at.id,
                                     .ok = !at.failed,
                                     .summary = first_line(result),
                                     .output = truncate_chars(result, 4000)});
}

// The query is the only thing kept from a search, so it serves as both argument and summary, and
// the result just says it is done.
void web_search(const Json& item, const Item& at, Events& events) {
  const std::string query = read::text(item, "query");
  events.push_back(Event::ToolCall{
      .call_id = at.id, .name = "web_search", .args = Json{{"query", query}}, .summary = query});
  events.push_back(Event::ToolResult{.call_id = at.id, .ok = true, .summary = "done"});
}

void turn(StreamParser& parser, const Json& line, Events& events) {
  if (read::text(line, "type") == "turn.failed") {
    // Needs a named variable, because message below points into it. The message is used if present
    // and not null; otherwise the whole error value is shown as compact JSON.
    const Json error_value = read::copy(line, "error");
    const Json* message = read::member(error_value, "message");
    const std::string text =
        message && !message->is_null() ? compact(*message) : compact(error_value);
    parser.error(truncate_chars(text, 1500), events);
    return;
  }
  // Only completed turns are counted, with or without usage; a failed one has already returned.
  ++parser.turns;
  const Json* counts = read::member(line, "usage");
  if (!counts || !counts->is_object()) return;
  const auto input = read::count(*counts, "input_tokens");
  const auto output = read::count(*counts, "output_tokens");
  // A missing count is recorded as 0, so a turn with a usage object still leaves an entry. The
  // note needs both counts, so that it does not show a made-up zero.
  parser.usage.push_back(UsageEntry{.input = input.value_or(0), .output = output.value_or(0)});
  if (input && output)
    events.push_back(Event::Note{
        .text = fmt::format("Turn {} · {} tokens in, {} out", parser.turns, *input, *output)});
}

} // namespace

void StreamParser::codex_item(std::string_view type, const Json& item, Events& events) {
  std::string kind = read::text(item, "type");
  // The fallback depends on "type" not being a string, so an empty string there is kept as it is
  // and "item_type" is not looked at.
  if (!read::str(item, "type")) kind = read::text(item, "item_type");
  const Item at{.id = read::text(item, "id"),
                .completed = type == "item.completed",
                .failed = read::text(item, "status") == "failed"};
  // Errors and commands are handled before the check for completion: an error is reported at
  // whatever stage it comes, and a command is announced as it starts.
  if (kind == "error") {
    const auto* message = read::str(item, "message");
    error(truncate_chars(message ? *message : "Codex reported an error.", 1500), events);
  } else if (kind == "command_execution") {
    command_execution(*this, item, at, events);
  } else if (!at.completed) {
    // The kinds below are reported once and whole. A search that has only started gives no event
    // here, which also avoids doubles when its completed line arrives.
    return;
  } else if (kind == "agent_message") {
    if (const auto* text = read::nonempty(item, "text")) {
      // Each message replaces the last, so the final one is left as the run's answer.
      final_text = *text;
      events.push_back(Event::AssistantText{.text = *text});
    }
  } else if (kind == "reasoning") {
    if (const auto* text = read::nonempty(item, "text"))
      events.push_back(Event::Thinking{.text = *text});
  } else if (kind == "file_change") {
    file_change(item, at, events);
  } else if (kind == "mcp_tool_call") {
    mcp_tool_call(item, at, events);
  } else if (kind == "web_search") {
    web_search(item, at, events);
  }
}

namespace {

// The library server's settings go just before the "--" and the objective.
void library_args(Args& args, const library::mcp_server::Launch& launch) {
  // Settings placed after "--" would be read as plain text. From "-c", "x", "--", "objective" the
  // position is that of "--". Stepping back two from a shorter list would leave its bounds, so
  // there the settings go to the front.
  const auto at = args.size() < 2 ? args.begin() : args.end() - 2;
  const auto library = codex_library_args(launch);
  args.insert(at, library.begin(), library.end());
}

EnvPairs environment(const types::AgentConfig& config, std::string_view endpoint) {
  // An empty list leaves Codex on its own service. The "/v1" is added here because Codex wants the
  // versioned path in its base address, while Claude Code gets the bare one.
  if (!names_model(config)) return {};
  return {{"CODEX_OSS_BASE_URL", base_address(endpoint) + "/v1"}};
}

// The names are ignored, so runs on different models are all recorded under the one label
// "codex::default".
void usage_record(const UsageNames&, usage::NewUsage& record) {
  record.provider = "Codex";
  record.model = "codex::default";
  record.api_equivalent = !env_set("OPENAI_API_KEY");
}

std::expected<SignIn, std::string> signin(const std::filesystem::path& program) {
  // Passes no reader for the answer, unlike Claude Code's signin, which supplies one for JSON.
  return status_signin(types::Harness::Codex, program, {"login", "status"});
}

} // namespace

namespace harnesses {

const Descriptor& codex() {
  static const Descriptor kCodex{
      .harness = types::Harness::Codex,
      .program = "codex",
      .fallbacks = {"/Applications/ChatGPT.app/Contents/Resources/codex-cli/CodexCLI.app/"
                    "Contents/MacOS/codex",
                    "~/.npm-global/bin/codex", "/opt/homebrew/bin/codex", "/usr/local/bin/codex"},
      .provider = "OpenAI",
      .routes_locally = true,
      .library = true,
      .args = without_servers<codex_args>,
      .library_args = library_args,
      .env = environment,
      .shared_format = true,
      .lines = {{.type = "turn.completed", .read = turn},
                {.type = "turn.failed", .read = turn},
                {.type = "item.",
                 .prefix = true,
                 .read =
                     [](StreamParser& parser, const Json& line, Events& events) {
                       // Both arguments are temporaries that live until the call returns.
                       // codex_item and its helpers must therefore copy what they put into events
                       // or the parser and keep no pointers to it.
                       parser.codex_item(read::text(line, "type"), read::copy(line, "item"),
                                         events);
                     }}},
      .usage = usage_record,
      .signin = signin};
  return kCodex;
}

} // namespace harnesses
} // namespace agent::cli
