// OpenCode: its refusals, its arguments, the permissions and project setting
// it runs with, its JSON events, and its sign-in status (a count of
// credentials, or words).
#include <fmt/format.h>
#include <re2/re2.h>

#include "agent/cli/harnesses.h"
#include "agent/cli/read.h"
#include "agent/text.h"
#include "text/text.h"

namespace agent::cli {

using tools::truncate_chars;
using types::Json;
using Event = types::AgentEvent;

// Read-only access selects the plan agent and write access passes `--auto`, but these flags are
// only half of the limits: `environment` adds the permissions that deny shell commands and, if
// needed, edits and web use.
std::vector<std::string> opencode_args(const types::AgentConfig& config) {
  std::vector<std::string> args{"run", "--format", "json", "--dir", trimmed(config.project_path)};
  if (read_only(config))
    args.insert(args.end(), {"--agent", "plan"});
  else
    args.push_back("--auto");
  if (names_model(config)) args.push_back("--model=" + trimmed(config.model));
  // Unlike Grok's, the objective has no flag of its own and goes last as a positional argument.
  args.push_back(config.objective);
  return args;
}

namespace {

// A text part is taken as a complete message, so it goes straight to `final_text` and an event
// without passing through `pending_text`. The last part that is not blank is the final answer; a
// blank one does not erase it.
void text_part(StreamParser& parser, const Json& line, Events& events) {
  if (const auto* text = read::str(read::object(line, "part"), "text");
      text && !text::trim(*text).empty()) {
    parser.final_text = *text;
    events.push_back(Event::AssistantText{.text = *text});
  }
}

void failure(StreamParser& parser, const Json& line, Events& events) {
  // The message is looked for from the most specific place to the least: `data.message`,
  // `message`, `name`, then the whole error value. An error that is a plain string falls through
  // to the last case and is shown as its own content.
  const Json failure = read::copy(line, "error");
  const std::string* message = read::str(read::object(failure, "data"), "message");
  if (!message) message = read::str(failure, "message");
  if (!message) message = read::str(failure, "name");
  parser.error(truncate_chars(message ? *message : compact(failure), 1500), events);
}

// One line describes a call that is already over, so it gives both the ToolCall and the ToolResult
// event, and neither `seen` nor `calls` is needed to pair them.
void tool_use(StreamParser& parser, const Json& line, Events& events) {
  const Json& part = read::object(line, "part");
  const std::string id = read::text(part, "callID");
  const auto* tool_name = read::str(part, "tool");
  const std::string name = tool_name ? *tool_name : "Tool";
  const Json state = read::copy(part, "state");
  Json input = read::copy(state, "input");
  const std::string* path = read::first_str(input, {"filePath", "file_path", "path"});
  std::string summary;
  // The path is preferred, then the command, then the search pattern. Only the raw JSON fallback
  // is cut to 200 characters.
  if (path)
    summary = *path;
  else if (auto command = read::dollar(input, "command"))
    summary = *command;
  else if (const auto* pattern = read::str(input, "pattern"))
    summary = *pattern;
  else
    summary = truncate_chars(compact(input), 200);
  // `path` points into `input`, which is replaced or moved just below. This copy keeps the file
  // name usable for the change report at the end.
  const std::optional<std::string> file = path ? std::optional(*path) : std::nullopt;
  // A write's input would carry the whole file content, so the event gets the path alone, or null
  // when there was none.
  if (name == "write") input = Json{{"filePath", file ? Json(*file) : Json(nullptr)}};
  events.push_back(Event::ToolCall{
      .call_id = id, .name = name, .args = std::move(input), .summary = std::move(summary)});
  const auto* status = read::str(state, "status");
  // A missing status counts as success, while any status other than "completed" counts as failure.
  const bool ok = !status || *status == "completed";
  const std::string text = ok ? read::text(state, "output") : compact(read::copy(state, "error"));
  events.push_back(Event::ToolResult{.call_id = id,
                                     .ok = ok,
                                     .summary = result_summary(text, ok),
                                     .output = truncate_chars(text, 4000)});
  // No event precedes the write, so there was no chance to see whether the file existed. The
  // change is reported as "modified" even for a new file.
  if (ok && file && (name == "edit" || name == "write" || name == "patch" || name == "multiedit"))
    parser.file_changed(*file, "modified", events);
}

void step_finish(StreamParser& parser, const Json& line, Events&) {
  // A finished step counts as a turn even when it reports no tokens and the function returns
  // early. Each step that does report them queues its own usage entry.
  ++parser.turns;
  const Json& part = read::object(line, "part");
  const Json& tokens = read::object(part, "tokens");
  if (!tokens.is_object()) return;
  const Json& cache = read::object(tokens, "cache");
  const auto cost = read::number(part, "cost");
  // A cost of 0 is stored as no cost, so it is not mistaken for a reported price; 0.02 is kept.
  // Cache reads and writes are added to input: 200 + 1500 + 300 gives 2000.
  parser.usage.push_back(
      UsageEntry{.cost = cost && *cost > 0 ? cost : std::nullopt,
                 .label = "OpenCode",
                 .input = read::tokens(tokens, "input") + read::tokens(cache, "read") +
                          read::tokens(cache, "write"),
                 .output = read::tokens(tokens, "output") + read::tokens(tokens, "reasoning")});
}

// `bash` is denied under either access. `edit` is set only for read-only runs and otherwise left
// out, and both web permissions follow `config.web`. A read-only run without web thus gets four
// denials.
EnvPairs environment(const types::AgentConfig& config, std::string_view) {
  const char* web = config.web ? "allow" : "deny";
  types::Json permission = types::Json::object();
  if (read_only(config)) permission["edit"] = "deny";
  permission["bash"] = "deny";
  permission["webfetch"] = web;
  permission["websearch"] = web;
  return {{"OPENCODE_DISABLE_PROJECT_CONFIG", "true"},
          {"OPENCODE_PERMISSION", types::dump(permission)}};
}

// Turns "2 credentials" into signed in and "0 credentials" into not signed in. A failed status,
// text without such a count, or a number too large for 32 bits gives no value, because RE2 reports
// no match when the number does not fit.
std::optional<SignIn> from_count(const Status& status) {
  if (status.failed) return std::nullopt;
  static const re2::RE2 kCount(R"((?i)(\d+)\s+credentials?)");
  std::uint32_t count = 0;
  if (!re2::RE2::PartialMatch(status.text, kCount, &count)) return std::nullopt;
  if (count == 0)
    return SignIn{.harness = types::Harness::OpenCode,
                  .signed_in = false,
                  .detail = "No provider is set up. Run `opencode auth login` in a terminal."};
  return SignIn{.harness = types::Harness::OpenCode,
                .signed_in = true,
                .detail = fmt::format("{} set up", text::count_text(count, "provider login"))};
}

std::expected<SignIn, std::string> signin(const std::filesystem::path& program) {
  return status_signin(types::Harness::OpenCode, program, {"auth", "list"}, from_count);
}

} // namespace

namespace harnesses {

const Descriptor& opencode() {
  // There is no closing line type here as there is for Grok: turns and usage build up step by
  // step, and the answer is whatever text part came last.
  static const Descriptor kOpenCode{
      .harness = types::Harness::OpenCode,
      .program = "opencode",
      .fallbacks = {"~/.opencode/bin/opencode", "~/.npm-global/bin/opencode",
                    "/opt/homebrew/bin/opencode", "/usr/local/bin/opencode"},
      .dash_objective = true,
      .dash_model = true,
      .config_names = {"opencode.json", "opencode.jsonc", ".opencode"},
      .loads = "its own permissions, plugins and MCP servers",
      .provider = "the model provider you set up in OpenCode",
      .args = without_servers<opencode_args>,
      .env = environment,
      .lines = {{.type = "text", .read = text_part},
                {.type = "error", .read = failure},
                {.type = "tool_use", .read = tool_use},
                {.type = "step_finish", .read = step_finish}},
      .signin = signin};
  return kOpenCode;
}

} // namespace harnesses
} // namespace agent::cli
