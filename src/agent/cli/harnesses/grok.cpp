// Grok: its refusals (a model, and its own settings folder), its arguments
// and cleared keys, its streaming JSON output, and its sign-in hint. Its
// program is looked for in its own folders before the search path.
#include <fmt/format.h>

#include "agent/cli/harnesses.h"
#include "agent/cli/read.h"
#include "agent/text.h"
#include "text/text.h"

namespace agent::cli {

using tools::truncate_chars;
using types::Json;
using Event = types::AgentEvent;

// Builds the argument list in a fixed order: output format and folder first, then the tool rules,
// the web switch, the model and the objective. Model and objective are each joined to their flag
// with "=", so a text that begins with a dash or holds spaces stays one argument and is not taken
// for another option.
std::vector<std::string> grok_args(const types::AgentConfig& config) {
  std::vector<std::string> args{"--output-format", "streaming-json", "--no-auto-update", "--cwd",
                                trimmed(config.project_path)};
  // Write access takes the broad grant and then removes the terminal tool by name, while read-only
  // access goes the other way and lists the few tools that may be used. A new tool that only reads
  // therefore has to be added to the read-only list in both its web and no-web form.
  if (!read_only(config))
    args.insert(args.end(), {"--yolo", "--disallowed-tools", "run_terminal_cmd"});
  else
    args.insert(args.end(), {"--tools", config.web ? "read_file,grep,list_dir,web_search,web_fetch"
                                                   : "read_file,grep,list_dir"});
  // This applies to both kinds of access. Under write access it is the only argument here that
  // reflects `config.web`.
  if (!config.web) args.push_back("--disable-web-search");
  if (names_model(config)) args.push_back("--model=" + trimmed(config.model));
  args.push_back("--single=" + config.objective);
  return args;
}

namespace {

// Answer text arrives in pieces, so a piece is only collected here and emits nothing. The pieces
// become one event when `tool_call`, `failure` or `end` calls `flush_text`.
void text(StreamParser& parser, const Json& line, Events&) {
  if (const auto* data = read::str(line, "data")) parser.pending_text += *data;
}

void tool_call(StreamParser& parser, const Json& line, Events& events) {
  // Flushing comes before everything else so that text written ahead of the call is emitted ahead
  // of it, even when the call itself turns out to be a repeat.
  parser.flush_text(events);
  const std::string id = read::text(line, "toolCallId");
  // `insert` reports false for an id already in the set, so a call announced twice gives one
  // ToolCall event and one pending write.
  if (!parser.seen.insert(id).second) return;
  const std::string* name = read::first_str(line, {"toolName", "title"});
  Json args = read::copy(line, "rawInput");
  // `path` points into `args` or `line` and is not a copy. It must be used before `args` is moved
  // into the event at the end.
  const std::string* path = read::first_str(args, {"path", "file_path", "filePath"});
  if (!path)
    if (const Json* locations = read::member(line, "locations");
        locations && locations->is_array() && !locations->empty())
      path = read::str(locations->front(), "path");
  // The title wins over the path, and the whole argument object is the last resort. With title
  // "Edit a.cpp" and path "src/a.cpp" the summary is "Edit a.cpp".
  std::string summary;
  if (const auto* title = read::str(line, "title"))
    summary = *title;
  else if (path)
    summary = *path;
  else
    summary = compact(args);
  // The write has to be recorded now, because `start_write` looks on disk to see whether the file
  // exists, and that answer may change once the tool has run.
  const std::string kind = read::text(line, "kind");
  if (path && (kind == "edit" || kind == "move" || kind == "delete"))
    parser.start_write(id, name ? *name : "Tool", *path);
  events.push_back(Event::ToolCall{.call_id = id,
                                   .name = name ? *name : "Tool",
                                   .args = std::move(args),
                                   .summary = truncate_chars(summary, 200)});
}

void tool_call_update(StreamParser& parser, const Json& line, Events& events) {
  const std::string id = read::text(line, "toolCallId");
  const std::string status = read::text(line, "status");
  // Any other status means the call is still under way. Returning here leaves its pending write in
  // place for the final update.
  if (status != "completed" && status != "failed") return;
  const bool ok = status == "completed";
  const std::string text = compact(read::copy(line, "rawOutput"));
  // A null or blank output leaves nothing to summarise, so the status word stands in: a completed
  // call without output is summarised as "completed".
  events.push_back(
      Event::ToolResult{.call_id = id,
                        .ok = ok,
                        .summary = !text::trim(text).empty() ? first_line(text) : status,
                        .output = truncate_chars(text, 4000)});
  // The `false` skips the check that the file is on disk, so a successful delete or move is still
  // reported. A failed call only drops its pending write.
  parser.finish_write(id, ok, false, events);
}

void failure(StreamParser& parser, const Json& line, Events& events) {
  parser.flush_text(events);
  parser.error(truncate_chars(compact(read::copy(line, "message")), 1500), events);
}

void end(StreamParser& parser, const Json& line, Events& events) {
  // Each flush that finds text overwrites `final_text`, so the text after the last tool call,
  // flushed here, becomes the final answer. If there is none, the earlier text stands.
  parser.flush_text(events);
  if (auto n = read::count(line, "num_turns")) parser.turns = read::turns(*n);
  // Cached and reasoning tokens are added to the plain counts. With 100 input, 900 cache read and
  // 50 cache creation tokens the entry's input is 1050. Without a usage object nothing is queued,
  // not even the cost.
  if (const Json& counts = read::object(line, "usage"); counts.is_object())
    parser.usage.push_back(UsageEntry{.cost = read::number(line, "total_cost_usd"),
                                      .label = "Grok",
                                      .input = read::tokens(counts, "input_tokens") +
                                               read::tokens(counts, "cache_read_input_tokens") +
                                               read::tokens(counts, "cache_creation_input_tokens"),
                                      .output = read::tokens(counts, "output_tokens") +
                                                read::tokens(counts, "reasoning_tokens")});
  // An unusual stop reason is shown as a note only and does not set `failed`.
  if (const auto* reason = read::nonempty(line, "stopReason"); reason && *reason != "end_turn")
    events.push_back(Event::Note{.text = fmt::format("Grok stopped: {}", *reason)});
}

EnvPairs environment(const types::AgentConfig&, std::string_view) {
  return {{"XAI_API_KEY", ""}, {"GROK_CODE_XAI_API_KEY", ""}};
}

// Nothing is run or looked up, so `signed_in` keeps its default and the detail text carries the
// whole answer.
std::expected<SignIn, std::string> signin(const std::filesystem::path&) {
  return SignIn{.harness = types::Harness::Grok,
                .detail = "Grok has no sign-in check. If a run says you are not signed in, run "
                          "`grok login` in a terminal."};
}

} // namespace

namespace harnesses {

const Descriptor& grok() {
  // A function-local static is built once, on first use, and lives until the program ends, so the
  // returned reference can be kept. Types not in `lines` are ignored by the parser.
  static const Descriptor kGrok{.harness = types::Harness::Grok,
                                .program = "grok",
                                .fallbacks = {"~/.grok/bin/grok", "~/.local/bin/grok",
                                              "/opt/homebrew/bin/grok", "/usr/local/bin/grok"},
                                .fallbacks_first = true,
                                .dash_model = true,
                                .config_names = {".grok"},
                                .loads = "its own settings, hooks and MCP servers",
                                .provider = "xAI",
                                .args = without_servers<grok_args>,
                                .env = environment,
                                .lines = {{.type = "text", .read = text},
                                          {.type = "tool_call", .read = tool_call},
                                          {.type = "tool_call_update", .read = tool_call_update},
                                          {.type = "error", .read = failure},
                                          {.type = "end", .read = end}},
                                .signin = signin};
  return kGrok;
}

} // namespace harnesses

} // namespace agent::cli
