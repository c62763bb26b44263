// Antigravity: its refusals and the preflight that keeps a Read only run
// checkable, its arguments and cleared keys, its JSON events and refusals in
// plain lines, the Read only check against git, and its sign-in hints.
#include <algorithm>

#include <fmt/format.h>

#include "agent/cli/git.h"
#include "agent/cli/harnesses.h"
#include "agent/cli/preflight.h"
#include "agent/cli/read.h"
#include "agent/text.h"
#include "bounded/bounded.h"
#include "text/text.h"

namespace agent::cli {

using tools::truncate_chars;
using types::Json;
using Event = types::AgentEvent;

// The objective is a separate argument after `-p`, at the very end. The descriptor sets
// `dash_objective` and `dash_model`, so a run whose objective or model begins with a dash is
// refused instead of reaching this list.
std::vector<std::string> antigravity_args(const types::AgentConfig& config) {
  std::vector<std::string> args{"--output-format", "stream-json", "--disable-slash-commands"};
  // A Read only run gets neither flag; what it changed is found afterwards by comparing the
  // working tree.
  if (!read_only(config)) args.insert(args.end(), {"--sandbox", "--dangerously-skip-permissions"});
  if (names_model(config)) args.push_back("--model=" + trimmed(config.model));
  args.insert(args.end(), {"-p", config.objective});
  return args;
}

namespace {

// The value as written when it is a text that, trimmed, is neither empty nor
// one of `safe`.
std::optional<std::string> unsafe_text(const types::Json& settings, const char* key,
                                       std::initializer_list<std::string_view> safe) {
  if (!settings.is_object()) return std::nullopt;
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_string()) return std::nullopt;
  const std::string value = it->get<std::string>();
  const std::string_view trimmed = text::trim(value);
  // The comparison is exact after trimming: with `plan` in the list, " plan " passes, while "Plan"
  // is returned as a finding.
  if (trimmed.empty() || std::find(safe.begin(), safe.end(), trimmed) != safe.end())
    return std::nullopt;
  return value;
}

// Gives nothing both when the read fails and when the bytes are not UTF-8, so the caller cannot
// tell the two apart.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto bytes = bounded::read(path, {.cap = bounded::kText});
  if (!bytes) return std::nullopt;
  std::string out = std::move(*bytes);
  if (!text::is_utf8(out)) return std::nullopt;
  return out;
}

// What the settings pre-approve, or the empty text.
std::string finding_in(const types::Json& settings) {
  // The checks run in order and the first hit is returned alone. Each phrase must fit into the
  // sentence antigravity_preflight builds, after "Your Antigravity settings (file)" and before ",
  // so a Read only run could change things".
  if (auto mode = unsafe_text(settings, "agentMode", {"plan", "default"}))
    return fmt::format("set agentMode to \"{}\"", *mode);
  if (auto permission = unsafe_text(settings, "toolPermission", {"strict", "request-review"}))
    return fmt::format("set toolPermission to \"{}\"", *permission);
  // The key is tested before `[]` is used, because `[]` on a constant JSON object must not meet a
  // missing key.
  if (settings.is_object() && settings.contains("permissions") &&
      settings["permissions"].is_object()) {
    const auto& permissions = settings["permissions"];
    // An `allow` that is absent, no array or an empty array approves nothing and is no finding.
    if (auto allow = permissions.find("allow");
        allow != permissions.end() && allow->is_array() && !allow->empty())
      return "pre-approve actions in permissions.allow";
  }
  return {};
}

} // namespace

// Returns the sentence that refuses the run, or nothing when it may go on. Other access modes
// leave before git is started. The repository test comes first because the comparison after the
// run depends on it; the settings are looked at only when a home folder is known.
std::optional<std::string> antigravity_preflight(types::Access access,
                                                 const std::filesystem::path& project,
                                                 const std::optional<std::filesystem::path>& home) {
  if (access != types::Access::ReadOnly) return std::nullopt;
  // git_toplevel also gives nothing when git fails or passes its 60-second limit, so those cases
  // are refused with this same sentence.
  if (!git_toplevel(project))
    return "Antigravity can only run Read only in a git project: it has no read-only mode of its "
           "own, so the run is checked against git afterwards. Use Auto, another harness, or `git "
           "init` this folder.";
  if (!home) return std::nullopt;
  const auto file = *home / ".gemini" / "antigravity-cli" / "settings.json";
  const auto text = read_text(file);
  if (!text) return std::nullopt;
  const std::string finding = finding_in(types::parse_or_discarded(*text));
  if (finding.empty()) return std::nullopt;
  return fmt::format("Your Antigravity settings ({}) {}, so a Read only run could change things. "
                     "Change it back, or use another harness.",
                     file.string(), finding);
}

namespace {

// An unnamed model is shown as "default" in the note only; `parser.model` itself stays empty.
void init(StreamParser& parser, const Json& line, Events& events) {
  parser.model = read::text(read::object(line, "init"), "model");
  events.push_back(
      Event::Note{.text = fmt::format("Session ready · model {}",
                                      parser.model.empty() ? "default" : parser.model)});
}

// A tool step is announced once, by its conversation and index.
void announce(StreamParser& parser, const std::string& id, const std::string& name,
              const Json& params, Events& events) {
  const std::string* path = read::first_str(
      params, {"TargetFile", "AbsolutePath", "FilePath", "file_path", "filePath", "path", "Path"});
  // Text gathered from earlier deltas goes out first, so that it stands before this tool call in
  // the events.
  parser.flush_text(events);
  std::string summary;
  if (path)
    summary = *path;
  else if (auto command = read::dollar(params, "CommandLine"))
    summary = *command;
  else
    summary = truncate_chars(compact(params), 200);
  const std::string lower = lower_ascii(name);
  const auto has = [&](const char* word) { return lower.find(word) != std::string::npos; };
  // Tools are recognised by a part of their lower-cased name, so "WriteFile" counts as a write.
  // The write begun here is closed by finish_write under the same id.
  if (path && (has("write") || has("edit") || has("replace"))) parser.start_write(id, name, *path);
  // A write with a path passes on the path alone, leaving out its other parameters such as the new
  // contents; edits and replacements keep all of theirs.
  Json args = path && has("write") ? Json{{"path", *path}} : params;
  events.push_back(Event::ToolCall{.call_id = id,
                                   .name = name,
                                   .args = std::move(args),
                                   .summary = truncate_chars(summary, 200)});
}

// A step succeeded when `error` is missing or null. Otherwise the text is the error's `message`,
// or the whole error value in compact form when it has none.
void finish(StreamParser& parser, const std::string& id, const Json& info, Events& events) {
  const Json* failure = read::member(info, "error");
  const bool ok = !failure || failure->is_null();
  std::string text;
  if (!ok) {
    const auto* message = read::str(*failure, "message");
    text = message ? *message : compact(*failure);
  } else {
    text = read::text(info, "output");
  }
  events.push_back(Event::ToolResult{.call_id = id,
                                     .ok = ok,
                                     .summary = result_summary(text, ok),
                                     .output = truncate_chars(text, 4000)});
  // Called for every finished tool, including those for which announce started no write.
  parser.finish_write(id, ok, true, events);
}

// One update can carry text, a tool step or both, either under `step_update` or on the line
// itself. Text only gathers in `pending_text` until announce or result flushes it. A tool's name
// comes from `tool_info`, then `tool_name`, then "Tool" for a step of type "tool"; without one the
// line ends there.
void step(StreamParser& parser, const Json& line, Events& events) {
  const Json& nested = read::object(line, "step_update");
  const Json& step = nested.is_object() ? nested : line;
  if (const auto* delta = read::str(step, "text_delta")) parser.pending_text += *delta;
  const Json info = read::copy(step, "tool_info");
  const std::string* found = read::str(info, "name");
  if (!found) found = read::str(step, "tool_name");
  std::string name;
  if (found)
    name = *found;
  else if (read::text(step, "step_type") == "tool")
    name = "Tool";
  else
    return;
  const std::string* conversation = read::str(step, "conversation_id");
  if (!conversation) conversation = read::str(line, "conversation_id");
  // Conversation "c1" with step index 3 gives "c1:3". The conversation is part of the id so that
  // equal indexes in two conversations stay apart.
  const std::string id = fmt::format("{}:{}", conversation ? *conversation : "",
                                     types::dump(read::copy(step, "step_index")));
  // The insertion succeeds only the first time an id is met, so later updates of a step skip the
  // announcement. It must come before finish: a step first seen as DONE then still gives its call
  // ahead of its result.
  if (parser.seen.insert(id).second)
    announce(parser, id, name, read::copy(info, "parameters"), events);
  if (read::text(step, "state") == "DONE") finish(parser, id, info, events);
}

void result(StreamParser& parser, const Json& line, Events& events) {
  const Json& nested = read::object(line, "result");
  const Json& result = nested.is_object() ? nested : line;
  // The final `response` is taken only when no streamed text is waiting; otherwise the waiting
  // text is kept and the response ignored.
  if (text::trim(parser.pending_text).empty())
    if (const auto* response = read::str(result, "response");
        response && !text::trim(*response).empty())
      parser.pending_text = *response;
  parser.flush_text(events);
  if (auto n = read::count(result, "num_turns")) parser.turns = read::turns(*n);
  // The entry carries its own label because this descriptor sets no `usage` function, which is
  // what records entries without one.
  if (const Json& counts = read::object(result, "usage"); counts.is_object())
    parser.usage.push_back(UsageEntry{.label = "Antigravity",
                                      .input = read::tokens(counts, "input_tokens"),
                                      .output = read::tokens(counts, "output_tokens")});
  // A missing status counts as success. Text, turns and usage were handled above, so a failed run
  // reports them too.
  const auto* status = read::str(result, "status");
  const std::string state = status ? *status : "SUCCESS";
  if (state == "SUCCESS") return;
  const auto* message = read::nonempty(result, "error");
  parser.error(
      truncate_chars(message ? *message : fmt::format("Antigravity ended with status {}.", state),
                     1500),
      events);
}

// A plain line that speaks of a permission or a denial.
std::optional<std::string> plain_note(std::string_view line) {
  // Only the search uses the lower-cased copy; the note quotes the line in its own case, cut to
  // 480 characters.
  const std::string lower = lower_ascii(line);
  if (lower.find("permission") == std::string::npos && lower.find("denied") == std::string::npos)
    return std::nullopt;
  return fmt::format("Antigravity refused an action: {}", truncate_chars(line, 480));
}

// Fits antigravity_preflight to the descriptor's signature by supplying the home folder.
Refusal preflight(const types::AgentConfig& config, const std::filesystem::path& root) {
  return antigravity_preflight(config.access, root, home_folder());
}

// The same two entries go to every run, whatever its config or endpoint; those in a Preparation's
// `extra` are set after them.
EnvPairs environment(const types::AgentConfig&, std::string_view) {
  return {{"GEMINI_API_KEY", ""}, {"GOOGLE_API_KEY", ""}};
}

// The hint is placed directly before "stopped with", hence the closing "It " with its space. Empty
// text means no hint.
std::string failure_hint(const std::deque<std::string>& tail) {
  if (tail_text(tail).find("authentication required") == std::string::npos) return {};
  return "could not sign in; run `agy` in a terminal and sign in, then try again. It ";
}

// Names at most ten paths and counts the rest: 12 changes list ten and end with " and 2 more".
// Setting this function in the descriptor is also what makes the working tree be compared.
std::string read_only_changes(const std::vector<std::string>& changed) {
  std::string listed;
  for (std::size_t i = 0; i < changed.size() && i < 10; ++i)
    listed += (i ? ", " : "") + changed[i];
  const std::string more =
      changed.size() > 10 ? fmt::format(" and {} more", changed.size() - 10) : std::string();
  return fmt::format("Antigravity changed files in Read only mode: {}{}. Use git to review or "
                     "undo them.",
                     listed, more);
}

// Starts no program and ignores the path; the answer is a fixed explanation, not a failure.
std::expected<SignIn, std::string> signin(const std::filesystem::path&) {
  return SignIn{.harness = types::Harness::Antigravity,
                .detail = "Antigravity has no sign-in check. If a run says authentication is "
                          "required, run `agy` in a terminal and sign in."};
}

} // namespace

namespace harnesses {

// Built on first call and kept in one place, since the registry's table stores its address.
// `shared_format` stays false and nothing is borrowed, so only the three kinds in `lines` are
// read, chosen by the `event` member: a line whose `event` is "init" goes to init.
const Descriptor& antigravity() {
  static const Descriptor kAntigravity{
      .harness = types::Harness::Antigravity,
      .program = "agy",
      .fallbacks = {"~/.local/bin/agy", "/opt/homebrew/bin/agy", "/usr/local/bin/agy"},
      .dash_objective = true,
      .dash_model = true,
      .config_names = {".agents"},
      .loads = "its own hooks, MCP servers and plugins",
      .config_at_top = true,
      .preflight = preflight,
      .provider = "Google",
      .own_web_tools = true,
      .args = without_servers<antigravity_args>,
      .env = environment,
      .key = "event",
      .lines = {{.type = "init", .read = init},
                {.type = "step_update", .read = step},
                {.type = "result", .read = result}},
      .plain_note = plain_note,
      .failure_hint = failure_hint,
      .read_only_changes = read_only_changes,
      .signin = signin};
  return kAntigravity;
}

} // namespace harnesses
} // namespace agent::cli
