// Cursor: its refusals, its arguments, its stream-json output (its own tool
// calls; assistant and result lines as the stream-json family reads them),
// its usage and its sign-in status.
#include <fmt/format.h>

#include "agent/cli/harnesses.h"
#include "agent/cli/read.h"
#include "agent/text.h"

namespace agent::cli {

using tools::truncate_chars;
using types::Json;
using Event = types::AgentEvent;

// Builds the command line for a Cursor run and reads the lines that are Cursor's own: the session
// start and the tool calls. A tool_call line goes through call_of, which finds the tool's name and
// arguments, and then to started or completed by its subtype. The two stages are tied by call_id,
// under which the parser keeps a file write open from one to the other. Assistant and result lines
// are left to the readers that the descriptor borrows.
std::vector<std::string> cursor_args(const types::AgentConfig& config) {
  std::vector<std::string> args{"-p",      "--output-format", "stream-json",
                                "--trust", "--workspace",     trimmed(config.project_path)};
  if (read_only(config))
    args.insert(args.end(), {"--mode", "ask"});
  else
    args.push_back("--force");
  // Name and option are joined into one argument, so a name cannot be taken for a separate option.
  if (names_model(config)) args.push_back("--model=" + trimmed(config.model));
  args.push_back(config.objective);
  return args;
}

namespace {

void init(StreamParser& parser, const Json& line, Events& events) {
  if (read::text(line, "subtype") != "init") return;
  parser.model = read::text(line, "model");
  events.push_back(
      Event::Note{.text = fmt::format("Session ready · model {}",
                                      parser.model.empty() ? "default" : parser.model)});
}

// The call's one member, the first by key: "function" or "<name>ToolCall".
struct Call {
  std::string name;
  Json args;
  // Points into the line being read, so a Call must not outlive that line.
  const Json* body = nullptr;
};
// Handles both shapes of a call. Under "function" the name is a field and the arguments are in
// "arguments"; otherwise the name is part of the key and they are in "args". An absent or empty
// call gives no value and the line is skipped.
std::optional<Call> call_of(const Json& line) {
  const Json* call = read::member(line, "tool_call");
  if (!call || !call->is_object() || call->empty()) return std::nullopt;
  auto first = call->begin();
  // Looks for the smallest key instead of taking the first entry, so the choice does not depend on
  // the order in which the object keeps its members.
  for (auto it = call->begin(); it != call->end(); ++it)
    if (it.key() < first.key()) first = it;
  Call found{.body = &first.value()};
  if (first.key() == "function") {
    const auto* function_name = read::str(*found.body, "name");
    found.name = function_name ? *function_name : "Tool";
    found.args = read::copy(*found.body, "arguments");
  } else {
    const std::string& key = first.key();
    // Cuts the ending off the key: "readToolCall" gives "read". A key without it leaves the name
    // empty.
    if (auto at = key.rfind("ToolCall"); at != std::string::npos) found.name = key.substr(0, at);
    found.args = read::copy(*found.body, "args");
  }
  return found;
}

void started(StreamParser& parser, const std::string& id, Call call, Events& events) {
  const std::string* path = read::str(call.args, "path");
  const bool write_tool = call.name == "edit" || call.name == "write" || call.name == "delete" ||
                          call.name == "strReplace";
  std::string summary;
  if (path)
    summary = *path;
  else if (auto command = read::dollar(call.args, "command"))
    summary = *command;
  else
    summary = truncate_chars(compact(call.args), 200);
  // Opens the write under this id; completed closes it with finish_write. A write without a path
  // is not tracked.
  if (write_tool && path) parser.start_write(id, call.name, *path);
  // Replaces a write's arguments with just the path, so the file's content is not carried in the
  // event. The variable path points into the old arguments: the new value is complete before it is
  // assigned, but path must not be used after this line.
  if (call.name == "write") call.args = Json{{"path", path ? Json(*path) : Json(nullptr)}};
  events.push_back(Event::ToolCall{.call_id = id,
                                   .name = std::move(call.name),
                                   .args = std::move(call.args),
                                   .summary = std::move(summary)});
}

void completed(StreamParser& parser, const std::string& id, const Call& call, Events& events) {
  const Json result = read::copy(*call.body, "result");
  bool ok;
  std::string text;
  // The presence of a "success" member decides, whatever it holds. Without it the call failed, and
  // the text is its "error" or, if there is none, the whole result.
  if (const Json* success = read::member(result, "success")) {
    ok = true;
    if (const auto* content = read::str(*success, "content")) text = first_line(*content);
  } else {
    ok = false;
    const Json* failure = read::member(result, "error");
    text = truncate_chars(compact(failure ? *failure : result), 300);
  }
  std::string summary = text.empty() ? (ok ? "done" : "failed") : text;
  events.push_back(Event::ToolResult{
      .call_id = id, .ok = ok, .summary = std::move(summary), .output = std::move(text)});
  // Comes after the result event, so whatever finish_write adds for the file follows the result it
  // belongs to.
  parser.finish_write(id, ok, false, events);
}

void tool_call(StreamParser& parser, const Json& line, Events& events) {
  const std::string id = read::text(line, "call_id");
  auto call = call_of(line);
  // Checked before the subtype, so both stages can rely on a call whose body is set.
  if (!call) return;
  const std::string subtype = read::text(line, "subtype");
  if (subtype == "started")
    started(parser, id, std::move(*call), events);
  else if (subtype == "completed")
    completed(parser, id, *call, events);
}

EnvPairs environment(const types::AgentConfig&, std::string_view) {
  return {{"CURSOR_API_KEY", ""}};
}

void usage_record(const UsageNames& names, usage::NewUsage& record) {
  record.provider = "Cursor";
  // Uses the configured name, where the Claude Code and Gemini records use the reported one.
  record.model = "cursor::" + names.configured;
}

std::expected<SignIn, std::string> signin(const std::filesystem::path& program) {
  return status_signin(types::Harness::Cursor, program, {"status"});
}

} // namespace

namespace harnesses {

const Descriptor& cursor() {
  static const Descriptor kCursor{
      .harness = types::Harness::Cursor,
      .program = "cursor-agent",
      .fallbacks = {"~/.local/bin/cursor-agent", "~/.cursor/bin/cursor-agent"},
      .dash_objective = true,
      .dash_model = true,
      .config_names = {".cursor"},
      .loads = "its own permissions, hooks, MCP servers and rules",
      .provider = "Cursor",
      .own_web_tools = true,
      .args = without_servers<cursor_args>,
      .env = environment,
      .lines = {{.type = "system", .read = init}, {.type = "tool_call", .read = tool_call}},
      .borrowed = {"assistant", "result"},
      .usage = usage_record,
      .signin = signin};
  return kCursor;
}

} // namespace harnesses
} // namespace agent::cli
